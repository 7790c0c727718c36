/*
 * Turns one source's profile into a Python object and provides the describe() call that makes it.
 * describe_function converts its arguments, opens the source, then takes one of two routes: a run
 * over ranges when the input can be split, otherwise a serial run over the reader. Either way the
 * finished profile is moved into new_description_object, whose result owns it until deallocation.
 * The accessors read that one stored profile and build new Python objects on each call, so
 * changing a returned dict leaves the profile as it was.
 */
#include "python/description_object.h"

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "profile/describe_ranges.h"
#include "profile/describe_run.h"
#include "profile/description_text.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/guarded.h"
#include "python/html_repr.h"
#include "python/py_ref.h"
#include "python/run_host.h"
#include "python/source_input.h"
#include "python/state_object.h"

namespace jolvan::python {
namespace {

// The profile sits behind a pointer because the type's allocator hands out raw zeroed memory and
// runs no C++ constructor. The object owns it: new_description_object stores it and
// description_dealloc deletes it.
struct DescriptionObject {
  PyObject_HEAD
  Description* data;
};

// Checks neither the type of `self` nor the pointer, so it must be called on a fully built object.
// The reference is valid as long as `self` is alive.
const Description& data_of(PyObject* self) {
  return *reinterpret_cast<DescriptionObject*>(self)->data;
}

// Sets `key` of `dict` to a new reference `owned` (which may be null after a failure).
bool set_item(PyObject* dict, PyObject* key, PyObject* owned) {
  // Ownership is taken before anything can fail, so the reference is dropped on every way out;
  // PyDict_SetItem adds its own. A null `owned` gives false and leaves the exception of the call
  // that made it, which lets callers nest the creating call in the argument.
  PyRef value(owned);
  return value && PyDict_SetItem(dict, key, value.get()) == 0;
}

bool set_item(PyObject* dict, const char* key, PyObject* owned) {
  PyRef value(owned);
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// Builds the inner dict of one path, for example {"count": 3, "types": {"string": 2, "null": 1},
// "distinct": 2}. On any failure the PyRef holders free the half-built dicts.
PyObject* path_entry(const DescribedPath& entry) {
  PyRef types(PyDict_New());
  if (!types) return nullptr;
  for (const auto& [name, count] : entry.types) {
    PyRef key(text_object(name));
    if (!key || !set_item(types.get(), key.get(), PyLong_FromUnsignedLongLong(count))) {
      return nullptr;
    }
  }
  PyRef out(PyDict_New());
  // The || chain stops at the first failure, so `types` is released to set_item only once "count"
  // is stored; before that its PyRef still frees it. An absent distinct count becomes None, while
  // a count of zero stays 0.
  if (!out || !set_item(out.get(), "count", PyLong_FromUnsignedLongLong(entry.count)) ||
      !set_item(out.get(), "types", types.release()) ||
      !set_item(out.get(), "distinct", entry.distinct
                                           ? PyLong_FromUnsignedLongLong(*entry.distinct)
                                           : Py_NewRef(Py_None))) {
    return nullptr;
  }
  return out.release();
}

// Python dicts keep insertion order, so the order of the stored paths carries over to the result.
// If one entry fails, the whole dict is dropped and the exception passes on.
PyObject* description_paths(PyObject* self, PyObject*) {
  PyRef out(PyDict_New());
  if (!out) return nullptr;
  for (const DescribedPath& entry : data_of(self).paths) {
    PyRef key(text_object(entry.path));
    if (!key || !set_item(out.get(), key.get(), path_entry(entry))) return nullptr;
  }
  return out.release();
}

PyObject* description_max_depth(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(data_of(self).max_depth);
}

PyObject* description_bytes_scanned(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(data_of(self).bytes_scanned);
}

// Counts the stored paths. Python also uses the length for truth testing here, as the type defines
// no bool slot, so a profile without paths is false.
Py_ssize_t description_length(PyObject* self) {
  return static_cast<Py_ssize_t>(data_of(self).paths.size());
}

PyObject* description_repr(PyObject* self) {
  return text_object(description_text(data_of(self)));
}

// The type pointer is read before the memory is freed, because `self` can't be touched afterwards.
// An instance of a heap type holds a reference to its type, and that reference is dropped last,
// since the free function comes from the type.
void description_dealloc(PyObject* self) {
  delete reinterpret_cast<DescriptionObject*>(self)->data;
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// The helper takes its arguments as a tuple, so `self` is packed into one of length 1; the tuple
// holds its own reference during the call.
PyObject* description_repr_html(PyObject* self, PyObject*) {
  PyRef args(PyTuple_Pack(1, self));
  if (!args) return nullptr;
  return render_html("description_html", args.get());
}

PyMethodDef description_methods[] = {
    {"paths", guarded<description_paths>, METH_NOARGS,
     "paths($self)\n--\n\n"
     "`{path: {\"count\": n, \"types\": {name: n}, \"distinct\": n | None}}`, in document "
     "(first-seen) order."},
    {"_repr_html_", guarded<description_repr_html>, METH_NOARGS,
     "_repr_html_($self)\n--\n\n"
     "The notebook form: the paths as an indented tree with their counts, types and distinct "
     "counts, and a bar of how often each path occurs."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef description_getset[] = {
    {"max_depth", guarded<description_max_depth>, nullptr,
     "The deepest container nesting seen (1 for a top-level object or array).", nullptr},
    {"bytes_scanned", guarded<description_bytes_scanned>, nullptr,
     "The bytes read from the source, after decompression.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each callback must have the exact C signature of its slot, since the casts to void* hide a
// mismatch. The zero entry ends the list.
PyType_Slot description_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "One source's structural profile, as returned by jolvan.describe(). paths() "
                    "and the printed form present the same data: per path (array indices "
                    "collapsed to []), how many values appeared there, the JSON types among "
                    "them and the number of distinct scalar values (None once past "
                    "distinct_cap). The path $ is the root itself; on an NDJSON stream its "
                    "count is the number of records.")},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<description_repr>)},
    {Py_sq_length, reinterpret_cast<void*>(guarded<description_length>)},
    {Py_tp_methods, description_methods},
    {Py_tp_getset, description_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(description_dealloc)},
    {0, nullptr},
};

// Instantiation from Python is disallowed because an object made that way would have no profile
// behind its pointer, which data_of dereferences unchecked.
PyType_Spec description_spec = {
    "jolvan.Description",
    sizeof(DescriptionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    description_slots,
};

// The profile is moved to the heap before the Python object is allocated, so no object exists
// without one. If the allocation then fails, nothing owns the copy yet and it is deleted here.
PyObject* new_description_object(Description description) {
  PyTypeObject* type = description_type();
  if (type == nullptr) return nullptr;
  auto* data = new (std::nothrow) Description(std::move(description));
  if (data == nullptr) return PyErr_NoMemory();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    delete data;
    return nullptr;
  }
  reinterpret_cast<DescriptionObject*>(self)->data = data;
  return self;
}

// ---- describe() -------------------------------------------------------------------------------

constexpr std::uint64_t kDefaultDistinctCap = 1000;

PyObject* describe_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "limit_bytes", "distinct_cap", "mode", nullptr};
  PyObject* source = nullptr;
  PyObject *limit_bytes = nullptr, *distinct_cap = nullptr, *mode_text = nullptr;
  // The references are borrowed from the caller's arguments, and those omitted stay null.
  // Everything after `$` must be given by keyword.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOO:describe", const_cast<char**>(keywords),
                                   &source, &limit_bytes, &distinct_cap, &mode_text)) {
    return nullptr;
  }
  DescribeOptions options;
  std::optional<std::string> mode_name;
  if (!convert_count(limit_bytes, "limit_bytes", options.limit_bytes)) return nullptr;
  // The default goes in first and the converter runs just for an argument that was given, so
  // describe(source) uses 1000.
  options.distinct_cap = kDefaultDistinctCap;
  if (distinct_cap != nullptr &&
      !convert_required_count(distinct_cap, "distinct_cap", options.distinct_cap)) {
    return nullptr;
  }
  if (!convert_optional_text(mode_text, "mode", mode_name)) return nullptr;

  std::optional<ResolvedInput> input = resolve_single_source(source, SingleSourceCall::Table);
  if (!input) return nullptr;
  std::optional<RunMode> mode = resolve_single_source_mode(mode_name);
  if (!mode) return nullptr;
  options.mode = *mode;
  // The reader is opened before the route is chosen: the serial run reads from it, and both routes
  // pass it to raise_run_failure.
  std::unique_ptr<SourceReader> reader =
      open_input(*input, buffer_size(*mode), /*threaded_decoding=*/false);
  if (!reader) return nullptr;

  // Raises a Ctrl-C that arrived while the source was being opened, before a long scan begins.
  if (PyErr_CheckSignals() < 0) return nullptr;
  // A byte limit stops at a buffer of the serial reader: such a run is not split.
  const std::uint64_t budget = thread_budget(std::nullopt);
  const bool auto_mode = !mode_name || *mode_name == "auto";
  // Paths collapse every element index, so one big top-level array may be cut between elements.
  SplitRule rule;
  rule.root_array_elements = true;
  // With a byte limit split_input isn't even called, and the empty optional leads to the serial
  // run below. The same happens when split_input finds nothing to split.
  if (std::optional<SourceRanges> ranged =
          options.limit_bytes ? std::nullopt : split_input(*input, auto_mode, budget, rule)) {
    InterpreterSignalHost host;
    RangedRunOptions ranged_options;
    ranged_options.worker_count = ranged->workers;
    ranged_options.cuts_between_root_array_elements = ranged->between_root_array_elements;
    auto description =
        describe_in_ranges(*ranged->ranges, options.distinct_cap, nullptr, host, ranged_options);
    // A failure here is final: it is raised as it stands and not tried again serially.
    if (!description) {
      raise_run_failure(description.error(), *reader);
      return nullptr;
    }
    return new_description_object(std::move(*description));
  }
  InterpreterHost host;
  auto description = describe_source(*reader, host, options);
  if (!description) {
    raise_run_failure(description.error(), *reader);
    return nullptr;
  }
  return new_description_object(std::move(*description));
}

PyMethodDef describe_def = {
    "describe", keywords_function(guarded<describe_function>),
    METH_VARARGS | METH_KEYWORDS,
    "describe(source, *, limit_bytes=None, distinct_cap=1000, mode=None)\n--\n\n"
    "Profile the structure of one source without a query: every path (array indices "
    "collapsed to [], $ for each top-level value), how many values stand there, their JSON "
    "types, the number of distinct scalar values up to distinct_cap (None past it), the "
    "deepest nesting and the bytes read. limit_bytes stops after the buffer that reaches it, "
    "so a prefix of a large source can be profiled; what is still open there is not an "
    "error. Malformed or truncated input raises like Query does."};

}  // namespace

// The function-local static is initialised once, so callers share one type and don't release the
// pointer they get.
PyTypeObject* description_type() {
  static HeapType type(description_spec);
  return type.get();
}

// CPython keeps a pointer to the definition for the life of the function object, so it must have
// static storage.
PyMethodDef* describe_function_def() { return &describe_def; }

}  // namespace jolvan::python
