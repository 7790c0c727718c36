/*
 * Gives Python two object types and the functions that make them: a request for an accumulator,
 * and a packed buffer of doubles. A constructor function only records a kind, a target and a flag
 * in a request object; nothing is computed here. Later the requests, or bare-name strings in their
 * place, are turned into native specs that share the same target object. Both types are created on
 * first use, and Python code cannot instantiate them directly, so their state is always filled in
 * by the native functions here. Failures follow the Python convention of a null or false result
 * with an exception set.
 */
#include "python/accumulator_objects.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "text/quoted.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/py_ref.h"
#include "python/state_object.h"
#include "python/guarded.h"

namespace jolvan::python {
namespace {

// ---- Accumulator ------------------------------------------------------------------------------

struct RequestedAccumulator {
  // The field order matters: new_accumulator passes its values in this order when it creates the
  // state.
  AccumulatorKind kind = AccumulatorKind::Count;
  PyRef into;  // null when there is no target
  bool numeric = false;
};

const RequestedAccumulator& accumulator_of(PyObject* self) { return state_of<RequestedAccumulator>(self); }

// Reports the references this object holds to the cycle collector. A cycle arises when, for
// example, the target list itself contains the accumulator: lst = [], then
// lst.append(Values(into=lst)).
int accumulator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(accumulator_of(self).into.get());
  // An instance of a heap type owns a reference to its type, so the type has to be visited as
  // well.
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

// Breaks a cycle by dropping the target, the one reference held in the state; an empty PyRef reads
// as "no target" from then on.
int accumulator_clear(PyObject* self) {
  state_of<RequestedAccumulator>(self).into = PyRef();
  return 0;
}

// Only the two stream kinds show arguments, as only their constructors take them. The target
// appears as a fixed placeholder, so a long list is never printed: Values(into=[]) gives
// "Values(into=<dst>, numeric=False)" if that is the kind's display name.
PyObject* accumulator_repr(PyObject* self) {
  const RequestedAccumulator& acc = accumulator_of(self);
  const AccumulatorKind kind = acc.kind;
  std::string text;
  if (kind == AccumulatorKind::Values || kind == AccumulatorKind::ValuesUnique) {
    text = fmt::format("{}(into={}, numeric={})", display_name(kind),
                       acc.into ? "<dst>" : "None", acc.numeric ? "True" : "False");
  } else {
    text = fmt::format("{}()", display_name(kind));
  }
  return text_object(text);
}

PyType_Slot accumulator_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A requested accumulator: what to compute for the values a query matches. "
                    "Made by Count(), Sum(), Values(into=...) and the other constructors.")},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<accumulator_repr>)},
    {Py_tp_traverse, reinterpret_cast<void*>(accumulator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(accumulator_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state_object<RequestedAccumulator>)},
    {0, nullptr},
};

// Garbage collection is enabled because the target can be any Python object, including one that
// leads back here. Instantiation from Python is disallowed, as it would bypass new_accumulator and
// leave the state unset.
PyType_Spec accumulator_spec = {
    "jolvan.Accumulator",
    state_object_size<RequestedAccumulator>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    accumulator_slots,
};

PyObject* new_accumulator(AccumulatorKind kind, PyObject* into, bool numeric) {
  PyTypeObject* type = accumulator_type();
  if (type == nullptr) return nullptr;
  // An omitted argument (null) and an explicit None both become an empty reference, so later code
  // has a single test for "no target".
  PyRef target = (into == nullptr || into == Py_None) ? PyRef() : PyRef::borrow(into);
  return new_state_object<RequestedAccumulator>(type, kind, std::move(target), numeric);
}

// ---- NumericBuffer ----------------------------------------------------------------------------

struct NumericBufferState {
  // Holds the raw bytes of the doubles, so its size is a multiple of 8; make_numeric_buffer
  // ensures this.
  PyRef buffer;  // bytes
  std::uint64_t skipped = 0;
};

const NumericBufferState& buffer_of(PyObject* self) { return state_of<NumericBufferState>(self); }

// Derives the element count from the byte size, so 24 bytes give a length of 3 and no separate
// count can fall out of step.
Py_ssize_t numeric_buffer_length(PyObject* self) {
  return PyBytes_Size(buffer_of(self).buffer.get()) / static_cast<Py_ssize_t>(sizeof(double));
}

PyObject* numeric_buffer_repr(PyObject* self) {
  const std::string text = fmt::format("NumericBuffer(len={}, skipped={})",
                                       numeric_buffer_length(self), buffer_of(self).skipped);
  return text_object(text);
}

// Returns a new reference to the stored object itself, not a copy; sharing it is possible because
// bytes objects are immutable.
PyObject* numeric_buffer_get_buffer(PyObject* self, void*) {
  return Py_NewRef(buffer_of(self).buffer.get());
}

PyObject* numeric_buffer_get_skipped(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(buffer_of(self).skipped);
}

PyGetSetDef numeric_buffer_getset[] = {
    {"buffer", guarded<numeric_buffer_get_buffer>, nullptr,
     "The collected numbers as consecutive native-endian 8-byte doubles "
     "(numpy.frombuffer(nb.buffer, dtype=numpy.float64) views them without copying).",
     nullptr},
    {"skipped", guarded<numeric_buffer_get_skipped>, nullptr,
     "How many matched values were dropped for not being numeric.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot numeric_buffer_slots[] = {
    {Py_tp_doc, const_cast<char*>("The numbers a Values(into=..., numeric=True) stream collected, "
                                  "as packed doubles.")},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<numeric_buffer_repr>)},
    {Py_sq_length, reinterpret_cast<void*>(guarded<numeric_buffer_length>)},
    {Py_tp_getset, numeric_buffer_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state_object<NumericBufferState>)},
    {0, nullptr},
};

// Unlike the accumulator type, this one leaves out garbage collection: its state refers only to a
// bytes object, which cannot refer back and so cannot form a cycle.
PyType_Spec numeric_buffer_spec = {
    "jolvan.NumericBuffer",
    state_object_size<NumericBufferState>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    numeric_buffer_slots,
};

// ---- Constructor functions --------------------------------------------------------------------

template <AccumulatorKind kind>
PyObject* simple_constructor(PyObject*, PyObject*) {
  return new_accumulator(kind, nullptr, false);
}

// One body serves both stream kinds; the template argument picks the kind and the function name
// that Python puts in argument errors. Both arguments are optional and may be given by position or
// keyword, and their pointers stay null when omitted.
template <AccumulatorKind kind>
PyObject* stream_constructor(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"into", "numeric", nullptr};
  PyObject* into = nullptr;
  PyObject* numeric_arg = nullptr;
  const char* format = kind == AccumulatorKind::Values ? "|OO:Values" : "|OO:ValuesUnique";
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &into,
                                   &numeric_arg)) {
    return nullptr;
  }
  bool numeric = false;
  if (!convert_flag(numeric_arg, "numeric", numeric)) return nullptr;
  return new_accumulator(kind, into, numeric);
}

// The help text is joined at compile time, so `name` and `help` must be string literals. CPython
// reads the part before "--" as the signature: "Count()\n--\n\n..." shows up as Count() with the
// rest as its docstring.
#define JOLVAN_SIMPLE(name, kind, help)                                                   \
  {name, reinterpret_cast<PyCFunction>(guarded<simple_constructor<AccumulatorKind::kind>>),       \
   METH_NOARGS, name "()\n--\n\n" help}

PyMethodDef constructor_defs[] = {
    JOLVAN_SIMPLE("Count", Count, "Count the matches of the query."),
    JOLVAN_SIMPLE("CountUnique", CountUnique,
                  "Count the distinct values matched (numbers compare by value, objects "
                  "ignore member order)."),
    JOLVAN_SIMPLE("ValueCounts", ValueCounts, "Count how often each distinct value was matched."),
    JOLVAN_SIMPLE("Exists", Exists,
                  "Whether the query matched at all; a run whose queries all have their answer "
                  "stops early."),
    JOLVAN_SIMPLE("Min", Min, "The smallest number matched (numeric strings count)."),
    JOLVAN_SIMPLE("Max", Max, "The largest number matched (numeric strings count)."),
    JOLVAN_SIMPLE("Sum", Sum, "The sum of the numbers matched, as a float."),
    JOLVAN_SIMPLE("Mean", Mean, "The mean of the numbers matched."),
    JOLVAN_SIMPLE("Product", Product, "The product of the numbers matched."),
    JOLVAN_SIMPLE("Mode", Mode, "The most frequent values matched, ties included."),
    JOLVAN_SIMPLE("Types", Types, "The set of JSON types seen at the matched positions."),
    {"Values", keywords_function(guarded<stream_constructor<AccumulatorKind::Values>>),
     METH_VARARGS | METH_KEYWORDS,
     "Values(into=None, numeric=False)\n--\n\n"
     "Stream every matched value. With into=a list, the values are appended to it as the run "
     "goes; with numeric=True, one NumericBuffer of doubles is appended at the end instead."},
    {"ValuesUnique",
     keywords_function(guarded<stream_constructor<AccumulatorKind::ValuesUnique>>),
     METH_VARARGS | METH_KEYWORDS,
     "ValuesUnique(into=None, numeric=False)\n--\n\n"
     "Stream the first occurrence of every distinct matched value, like Values."},
    {nullptr, nullptr, 0, nullptr},
};

#undef JOLVAN_SIMPLE

const char kNotASpec[] =
    "accumulators must be Accumulator objects (Count(), Sum(), ...) or bare-name strings "
    "(\"count\", \"sum\", ...)";

// Appends exactly one spec for an accumulator object or a known bare name. Anything else leaves
// `out` untouched and returns false.
bool extract_one(PyObject* item, std::vector<PyAccumulatorSpec>& out) {
  PyTypeObject* type = accumulator_type();
  if (type == nullptr) return false;
  if (PyObject_TypeCheck(item, type)) {
    const RequestedAccumulator& acc = accumulator_of(item);
    // The spec refers to the same target object as the request, so values streamed into it reach
    // the caller's own list.
    out.push_back({acc.kind, acc.into, acc.numeric});
    return true;
  }
  if (PyUnicode_Check(item)) {
    const std::optional<std::string> name = utf8_of(item);
    if (!name) return false;
    const std::optional<AccumulatorKind> kind = kind_from_bare_name(*name);
    if (!kind) {
      raise_with_message(
          PyExc_ValueError,
          fmt::format("unknown accumulator {}; expected one of: {} (or an Accumulator object "
                      "such as Values(into=...))",
                      quoted(*name), bare_name_list()));
      return false;
    }
    // A bare name has no way to express arguments, so a stream requested by name gets no target
    // and is not numeric.
    out.push_back({*kind, PyRef(), false});
    return true;
  }
  raise_with_message(PyExc_ValueError, kNotASpec);
  return false;
}

}  // namespace

// The function-local static creates the type on the first call and gives the same one to every
// later caller. Type checks in extract_one depend on this identity. Callers must test for null.
PyTypeObject* accumulator_type() {
  static HeapType type(accumulator_spec);
  return type.get();
}

PyTypeObject* numeric_buffer_type() {
  static HeapType type(numeric_buffer_spec);
  return type.get();
}

// Copies the doubles in their in-memory form, so three numbers become 24 bytes in native byte
// order. An empty vector gives an empty bytes object and a length of 0.
PyObject* make_numeric_buffer(const std::vector<double>& numbers, std::uint64_t skipped) {
  PyTypeObject* type = numeric_buffer_type();
  if (type == nullptr) return nullptr;
  PyRef bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(numbers.data()),
                                        static_cast<Py_ssize_t>(numbers.size() * sizeof(double))));
  if (!bytes) return nullptr;
  return new_state_object<NumericBufferState>(type, std::move(bytes), skipped);
}

// Accepts a single item or a list of them: [Count(), "sum"] gives two specs in that order, and an
// empty list gives none. Other sequences, such as tuples, count as a single item and are rejected.
// Earlier contents of `out` are dropped first; after a failure it may still hold the specs from
// before the bad item, so it is meaningful only on true.
bool extract_accumulator_specs(PyObject* value, std::vector<PyAccumulatorSpec>& out) {
  out.clear();
  if (!PyList_Check(value)) return extract_one(value, out);
  const Py_ssize_t size = PyList_Size(value);
  for (Py_ssize_t i = 0; i < size; ++i) {
    // PyList_GetItem returns a borrowed reference, hence borrow() here, whereas a newly created
    // object goes straight to the PyRef constructor. Should the list have shrunk since its size
    // was read, the call returns null with IndexError set and the loop ends in failure.
    PyRef item = PyRef::borrow(PyList_GetItem(value, i));
    if (!item || !extract_one(item.get(), out)) return false;
  }
  return true;
}

// The table has static storage and ends in a null entry, so the pointer stays valid and needs no
// length.
PyMethodDef* accumulator_constructor_defs() { return constructor_defs; }

}  // namespace jolvan::python
