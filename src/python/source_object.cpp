/*
 * Implements a Python type that pairs one wrapped object with its options. Construction runs in
 * two stages, argument conversion and then cross-checks, and an object is allocated only after
 * both pass, so a failed call leaves nothing to undo. The wrapped object is stored as given; apart
 * from the test that it is not itself a Source, nothing here inspects it until repr. C++ callers
 * read the contents through unwrap_source, which the constructor also uses to refuse nesting. The
 * garbage collector hooks cover the two Python references in the state.
 */
#include "python/source_object.h"

#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "text/quoted.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/state_object.h"
#include "python/guarded.h"

namespace jolvan::python {
namespace {

struct SourceState {
  PyRef wrapped;  // null only once the collector has cleared the object
  SourceOptions options;
};

// Makes no type check of its own: the slot functions receive a Source as self, and unwrap_source
// tests the type before calling.
SourceState& source_of(PyObject* self) { return state_of<SourceState>(self); }

// The wrapped object, None once the collector cleared it.
PyObject* wrapped_of(const SourceState& source) {
  return source.wrapped ? source.wrapped.get() : Py_None;
}

// ---- Construction -----------------------------------------------------------------------------

struct SourceArguments {
  // Borrowed from the call's args and kwargs, like progress, so valid only while the constructor
  // runs.
  PyObject* wrapped = nullptr;
  PyObject* progress = nullptr;  // null for None
  std::optional<std::uint64_t> progress_interval;
  std::optional<std::string> name;
  std::optional<std::string> compression;
};

// Returns false with a Python exception set. The conversions are chained with &&, so the first
// failure stops the rest and its exception is the one the caller sees.
bool parse_arguments(PyObject* args, PyObject* kwargs, SourceArguments& out) {
  static const char* keywords[] = {"obj", "progress", "progress_interval", "name", "compression",
                                   nullptr};
  PyObject *progress_interval = nullptr, *name = nullptr, *compression = nullptr;
  // In the format, O makes obj required, | starts the optional arguments and $ makes them
  // keyword-only. Arguments that were not passed leave their pointers null.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:Source.__new__",
                                   const_cast<char**>(keywords), &out.wrapped, &out.progress,
                                   &progress_interval, &name, &compression)) {
    return false;
  }
  // Passing None and passing nothing become the same null here, so the later checks and repr need
  // only one test.
  if (out.progress == Py_None) out.progress = nullptr;
  return convert_count(progress_interval, "progress_interval", out.progress_interval) &&
         convert_optional_text(name, "name", out.name) &&
         convert_optional_text(compression, "compression", out.compression);
}

// The checks made after argument conversion, in their fixed order.
bool check_arguments(const SourceArguments& a, Compression& compression) {
  // Since nesting is refused, a single unwrap_source call reaches the underlying object and two
  // sets of options never have to be merged.
  if (unwrap_source(a.wrapped)) {
    raise_with_message(PyExc_ValueError,
                       "Source cannot wrap another Source; pass the underlying source once");
    return false;
  }
  if (!check_progress_interval(a.progress, a.progress_interval)) return false;
  compression = Compression::Unspecified;
  if (a.compression) {
    auto parsed = parse_compression(*a.compression);
    if (!parsed) {
      raise_with_message(PyExc_ValueError, parsed.error());
      return false;
    }
    compression = *parsed;
  }
  return true;
}

PyObject* source_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  SourceArguments a;
  Compression compression = Compression::Unspecified;
  if (!parse_arguments(args, kwargs, a) || !check_arguments(a, compression)) return nullptr;

  // The state needs references of its own, because the parsed pointers are only borrowed for the
  // duration of the call.
  return new_state_object<SourceState>(
      type, PyRef::borrow(a.wrapped),
      SourceOptions{PyRef::borrow(a.progress), a.progress_interval, std::move(a.name),
                    compression});
}

// ---- Life cycle -------------------------------------------------------------------------------

int source_traverse(PyObject* self, visitproc visit, void* arg) {
  const SourceState& source = source_of(self);
  Py_VISIT(source.wrapped.get());
  Py_VISIT(source.options.progress.get());
  // Instances of a heap type hold a reference to their type, so the collector must be shown it as
  // well.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

// Breaks reference cycles (a callback that refers back to its Source, for instance).
int source_clear(PyObject* self) {
  // Resets the same two references that source_traverse visits. The name, interval and compression
  // hold no Python objects and can stay.
  SourceState& source = source_of(self);
  source.wrapped = PyRef();
  source.options.progress = PyRef();
  return 0;
}

// ---- repr -------------------------------------------------------------------------------------

// repr() of the wrapped object, or "<source>" when that repr fails with an ordinary exception.
// KeyboardInterrupt and SystemExit are not swallowed: the result is then nothing.
std::optional<std::string> wrapped_repr(PyObject* wrapped) {
  PyRef text(PyObject_Repr(wrapped));
  std::optional<std::string> utf8;
  if (text) utf8 = utf8_of(text.get());
  if (utf8) return utf8;
  // Reached when either the repr or its conversion to UTF-8 failed. KeyboardInterrupt and
  // SystemExit derive from BaseException but not Exception, so they stay set and propagate.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return std::nullopt;
  PyErr_Clear();
  return "<source>";
}

// Lists only options that were set: Source(b"{}", progress=f, progress_interval=1000) gives
// Source(b'{}', progress=..., progress_interval=1000), and without options just Source(b'{}').
PyObject* source_repr(PyObject* self) {
  const SourceState& source = source_of(self);
  const SourceOptions& options = source.options;
  const std::optional<std::string> wrapped = wrapped_repr(wrapped_of(source));
  if (!wrapped) return nullptr;

  std::vector<std::string> shown;
  if (options.progress) shown.emplace_back("progress=...");
  if (options.progress_interval) {
    shown.push_back(fmt::format("progress_interval={}", *options.progress_interval));
  }
  if (options.name) shown.push_back(fmt::format("name={}", quoted(*options.name)));
  if (options.compression != Compression::Unspecified) {
    shown.push_back(fmt::format("compression={}", quoted(compression_name(options.compression))));
  }
  const std::string text = shown.empty()
                               ? fmt::format("Source({})", *wrapped)
                               : fmt::format("Source({}, {})", *wrapped, fmt::join(shown, ", "));
  return text_object(text);
}

// ---- Type -------------------------------------------------------------------------------------

PyType_Slot source_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "Source(obj, *, progress=None, progress_interval=None, name=None, compression=None)\n"
         "--\n\n"
         "Declarative per-source configuration. Wraps any accepted source form (a path or glob, "
         "JSON text, bytes, a URL, a file-like object) and attaches options that belong to that "
         "source rather than to the run: a progress callback and its interval in bytes, a name "
         "that labels the source's results in a Query, and a compression override (\"gzip\", "
         "\"zstd\" or \"none\"). Accepted anywhere a bare source is. The wrapped object is "
         "examined only when the Source is used.")},
    {Py_tp_new, reinterpret_cast<void*>(guarded<source_new>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state_object<SourceState>)},
    {Py_tp_traverse, reinterpret_cast<void*>(source_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(source_clear)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<source_repr>)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE Python code cannot subclass the type, and the immutable flag stops
// it from setting attributes on the type.
PyType_Spec source_spec = {
    "jolvan.Source",
    state_object_size<SourceState>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE,
    source_slots,
};

}  // namespace

PyTypeObject* source_type() {
  static HeapType type(source_spec);
  return type.get();
}

// The result points into the object, options included, so the caller must keep the object alive
// while using it.
std::optional<UnwrappedSource> unwrap_source(PyObject* object) {
  PyTypeObject* type = source_type();
  // If the type could not be created, no instance of it can exist, so "not a Source" is the right
  // answer. The exception is cleared because callers take nothing to mean a plain object, not an
  // error.
  if (type == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  if (!PyObject_TypeCheck(object, type)) return std::nullopt;
  const SourceState& source = source_of(object);
  return UnwrappedSource{wrapped_of(source), &source.options};
}

}  // namespace jolvan::python
