#include "python/accumulator_objects.h"

#include <cstring>
#include <string>

#include <fmt/format.h>

#include "text/quoted.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/guarded.h"

namespace jolvan::python {
namespace {

// ---- Accumulator ------------------------------------------------------------------------------

struct AccumulatorObject {
  PyObject_HEAD
  std::uint8_t kind;
  PyObject* into;  // strong reference or null
  std::uint8_t numeric;
};

AccumulatorObject* as_accumulator(PyObject* self) { return reinterpret_cast<AccumulatorObject*>(self); }

int accumulator_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(as_accumulator(self)->into);
  Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  return 0;
}

int accumulator_clear(PyObject* self) {
  Py_CLEAR(as_accumulator(self)->into);
  return 0;
}

void free_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

void accumulator_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  accumulator_clear(self);
  free_instance(self);
}

PyObject* accumulator_repr(PyObject* self) {
  const AccumulatorObject* acc = as_accumulator(self);
  const auto kind = static_cast<AccumulatorKind>(acc->kind);
  std::string text;
  if (kind == AccumulatorKind::Values || kind == AccumulatorKind::ValuesUnique) {
    text = fmt::format("{}(into={}, numeric={})", display_name(kind),
                       acc->into != nullptr ? "<dst>" : "None", acc->numeric ? "True" : "False");
  } else {
    text = fmt::format("{}()", display_name(kind));
  }
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyType_Slot accumulator_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "A requested accumulator: what to compute for the values a query matches. "
                    "Made by Count(), Sum(), Values(into=...) and the other constructors.")},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<accumulator_repr>)},
    {Py_tp_traverse, reinterpret_cast<void*>(accumulator_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(accumulator_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(accumulator_dealloc)},
    {0, nullptr},
};

PyType_Spec accumulator_spec = {
    "jolvan.Accumulator",
    sizeof(AccumulatorObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION |
        Py_TPFLAGS_IMMUTABLETYPE,
    accumulator_slots,
};

PyObject* new_accumulator(AccumulatorKind kind, PyObject* into, bool numeric) {
  PyTypeObject* type = accumulator_type();
  if (type == nullptr) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  AccumulatorObject* acc = as_accumulator(self);
  acc->kind = static_cast<std::uint8_t>(kind);
  acc->into = (into == nullptr || into == Py_None) ? nullptr : (Py_INCREF(into), into);
  acc->numeric = numeric ? 1 : 0;
  return self;
}

// ---- NumericBuffer ----------------------------------------------------------------------------

struct NumericBufferObject {
  PyObject_HEAD
  PyObject* buffer;  // bytes
  std::uint64_t skipped;
};

NumericBufferObject* as_buffer(PyObject* self) { return reinterpret_cast<NumericBufferObject*>(self); }

void numeric_buffer_dealloc(PyObject* self) {
  Py_XDECREF(as_buffer(self)->buffer);
  free_instance(self);
}

Py_ssize_t numeric_buffer_length(PyObject* self) {
  return PyBytes_Size(as_buffer(self)->buffer) / static_cast<Py_ssize_t>(sizeof(double));
}

PyObject* numeric_buffer_repr(PyObject* self) {
  const std::string text = fmt::format("NumericBuffer(len={}, skipped={})",
                                       numeric_buffer_length(self), as_buffer(self)->skipped);
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* numeric_buffer_get_buffer(PyObject* self, void*) {
  return Py_NewRef(as_buffer(self)->buffer);
}

PyObject* numeric_buffer_get_skipped(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_buffer(self)->skipped);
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
    {Py_tp_dealloc, reinterpret_cast<void*>(numeric_buffer_dealloc)},
    {0, nullptr},
};

PyType_Spec numeric_buffer_spec = {
    "jolvan.NumericBuffer",
    sizeof(NumericBufferObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    numeric_buffer_slots,
};

// ---- Constructor functions --------------------------------------------------------------------

template <AccumulatorKind kind>
PyObject* simple_constructor(PyObject*, PyObject*) {
  return new_accumulator(kind, nullptr, false);
}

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
    {"Values", reinterpret_cast<PyCFunction>(guarded<stream_constructor<AccumulatorKind::Values>>),
     METH_VARARGS | METH_KEYWORDS,
     "Values(into=None, numeric=False)\n--\n\n"
     "Stream every matched value. With into=a list, the values are appended to it as the run "
     "goes; with numeric=True, one NumericBuffer of doubles is appended at the end instead."},
    {"ValuesUnique",
     reinterpret_cast<PyCFunction>(guarded<stream_constructor<AccumulatorKind::ValuesUnique>>),
     METH_VARARGS | METH_KEYWORDS,
     "ValuesUnique(into=None, numeric=False)\n--\n\n"
     "Stream the first occurrence of every distinct matched value, like Values."},
    {nullptr, nullptr, 0, nullptr},
};

#undef JOLVAN_SIMPLE

const char kNotASpec[] =
    "accumulators must be Accumulator objects (Count(), Sum(), ...) or bare-name strings "
    "(\"count\", \"sum\", ...)";

bool extract_one(PyObject* item, std::vector<PyAccumulatorSpec>& out) {
  PyTypeObject* type = accumulator_type();
  if (type == nullptr) return false;
  if (PyObject_TypeCheck(item, type)) {
    const AccumulatorObject* acc = as_accumulator(item);
    out.push_back({static_cast<AccumulatorKind>(acc->kind), PyRef::borrow(acc->into),
                   acc->numeric != 0});
    return true;
  }
  if (PyUnicode_Check(item)) {
    const std::optional<std::string> name = utf8_of(item);
    if (!name) return false;
    const std::optional<AccumulatorKind> kind = kind_from_bare_name(*name);
    if (!kind) {
      raise_with_message(
          PyExc_ValueError,
          fmt::format("unknown accumulator {}; expected one of: count, count_unique, "
                      "value_counts, exists, min, max, sum, mean, product, mode, types, values, "
                      "values_unique (or an Accumulator object such as Values(into=...))",
                      quoted(*name)));
      return false;
    }
    out.push_back({*kind, PyRef(), false});
    return true;
  }
  raise_with_message(PyExc_ValueError, kNotASpec);
  return false;
}

}  // namespace

PyTypeObject* accumulator_type() {
  static PyObject* type = PyType_FromSpec(&accumulator_spec);
  if (type == nullptr) type = PyType_FromSpec(&accumulator_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

PyTypeObject* numeric_buffer_type() {
  static PyObject* type = PyType_FromSpec(&numeric_buffer_spec);
  if (type == nullptr) type = PyType_FromSpec(&numeric_buffer_spec);
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* make_numeric_buffer(const std::vector<double>& numbers, std::uint64_t skipped) {
  PyTypeObject* type = numeric_buffer_type();
  if (type == nullptr) return nullptr;
  PyRef bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(numbers.data()),
                                        static_cast<Py_ssize_t>(numbers.size() * sizeof(double))));
  if (!bytes) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) return nullptr;
  as_buffer(self)->buffer = bytes.release();
  as_buffer(self)->skipped = skipped;
  return self;
}

bool extract_accumulator_specs(PyObject* value, std::vector<PyAccumulatorSpec>& out) {
  out.clear();
  if (!PyList_Check(value)) return extract_one(value, out);
  const Py_ssize_t size = PyList_Size(value);
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(value, i));
    if (!item || !extract_one(item.get(), out)) return false;
  }
  return true;
}

PyMethodDef* accumulator_constructor_defs() { return constructor_defs; }

}  // namespace jolvan::python
