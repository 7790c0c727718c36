/*
 * Turns Python call arguments into C++ values. The converters report failure through their return
 * value with a Python exception set, and treat null or None as "not given" where an argument is
 * optional; convert_text_sequence can also return false with no exception, meaning the object is
 * of another kind. Text leaves Python through utf8_of, which copies it, so results do not depend
 * on the Python object staying alive. Type names in the error messages come from type_name_of. The
 * functions call the Python C API, so the interpreter lock must be held.
 */
#include "python/arguments.h"

#include <string_view>

#include "python/errors.h"
#include "python/py_ref.h"

namespace jolvan::python {

std::string type_name_of(PyObject* object) {
  PyRef name(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
  if (!name) {
    // A failed lookup is swallowed, because the caller is already building the message of another
    // error.
    PyErr_Clear();
    return "object";
  }
  return utf8_of(name.get()).value_or("object");
}

std::optional<std::string> utf8_of(PyObject* text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(text, &size);
  if (data == nullptr) return std::nullopt;
  // The explicit size keeps embedded null characters, and the copy is needed because data points
  // into a buffer owned by the str object.
  return std::string(data, static_cast<std::size_t>(size));
}

bool convert_count(PyObject* value, const char* name, std::optional<std::uint64_t>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  PyRef index(PyNumber_Index(value));
  if (!index) {
    // Only a TypeError is reworded to name the argument; any other exception raised by the
    // object's own __index__ passes through unchanged.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    PyErr_Clear();
    raise_with_message(PyExc_TypeError,
                       "argument '" + std::string(name) + "': '" + type_name_of(value) +
                           "' object cannot be interpreted as an integer");
    return false;
  }
  const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
  // The largest valid count, 18446744073709551615, equals the error marker, so the marker means
  // failure only when an exception is set. Negative and larger numbers raise OverflowError.
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = converted;
  return true;
}

// None is refused up front because convert_count accepts it and would leave nothing to dereference
// below. A null value does the same, so callers must pass a real object.
bool convert_required_count(PyObject* value, const char* name, std::uint64_t& out) {
  if (value == Py_None) {
    raise_with_message(PyExc_TypeError, "argument '" + std::string(name) +
                                            "': 'NoneType' object cannot be interpreted as an "
                                            "integer");
    return false;
  }
  std::optional<std::uint64_t> converted;
  if (!convert_count(value, name, converted)) return false;
  out = *converted;
  return true;
}

// Recognises the type by its module and name, so numpy need not be imported. The scalar type is
// called bool_ or bool depending on the numpy release.
static bool is_numpy_bool(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyRef module(PyObject_GetAttrString(type, "__module__"));
  PyRef name(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    PyErr_Clear();
    return false;
  }
  const auto module_text = utf8_of(module.get());
  const auto name_text = utf8_of(name.get());
  if (!module_text || !name_text) {
    PyErr_Clear();
    return false;
  }
  return *module_text == "numpy" && (*name_text == "bool_" || *name_text == "bool");
}

bool convert_flag(PyObject* value, const char* name, bool& out) {
  if (value == nullptr || value == Py_None) return true;
  // Integers such as 0 and 1 are refused although Python would give them a truth value.
  if (PyBool_Check(value) || is_numpy_bool(value)) {
    const int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  raise_with_message(PyExc_TypeError, "argument '" + std::string(name) + "' must be bool, not " +
                                          type_name_of(value));
  return false;
}

bool convert_optional_text(PyObject* value, const char* name, std::optional<std::string>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  if (!PyUnicode_Check(value)) {
    raise_with_message(PyExc_TypeError, "argument '" + std::string(name) + "' must be str, not " +
                                            type_name_of(value));
    return false;
  }
  out = utf8_of(value);
  // A str holding lone surrogates has no UTF-8 form; utf8_of then returns nothing with the
  // exception already set.
  return out.has_value();
}

std::optional<std::string> required_text(PyObject* object, const char* what) {
  if (!PyUnicode_Check(object)) {
    raise_with_message(PyExc_TypeError,
                       std::string(what) + " must be str, not " + type_name_of(object));
    return std::nullopt;
  }
  return utf8_of(object);
}

std::optional<RunMode> resolve_single_source_mode(const std::optional<std::string>& text) {
  std::optional<std::string_view> mode_text;
  if (text) mode_text = *text;
  auto mode = resolve_run_mode(mode_text, 1, thread_budget(std::nullopt));
  if (!mode) {
    raise_with_message(PyExc_ValueError, mode.error().message);
    return std::nullopt;
  }
  return *mode;
}

bool check_progress_interval(PyObject* progress, const std::optional<std::uint64_t>& interval) {
  if (!interval) return true;
  // The missing callback is tested first, so an interval of 0 without a callback gets this message
  // and not the one about the minimum.
  if (progress == nullptr || progress == Py_None) {
    raise_with_message(PyExc_ValueError,
                       "progress_interval= only makes sense with a progress= callback");
    return false;
  }
  if (*interval == 0) {
    raise_with_message(PyExc_ValueError, "progress_interval must be at least 1");
    return false;
  }
  return true;
}

bool read_query_texts(PyObject* queries, std::vector<std::string>& out) {
  // Types are checked in a first pass, so a list with a wrong element leaves out untouched. The
  // pointers are borrowed and rely on queries keeping its items alive. An empty list succeeds and
  // adds nothing.
  std::vector<PyObject*> texts;
  if (PyUnicode_Check(queries)) {
    texts.push_back(queries);
  } else if (PyList_Check(queries)) {
    for (Py_ssize_t i = 0; i < PyList_Size(queries); ++i) {
      PyObject* item = PyList_GetItem(queries, i);
      if (!PyUnicode_Check(item)) {
        raise_with_message(PyExc_ValueError, "queries must be strings");
        return false;
      }
      texts.push_back(item);
    }
  } else {
    raise_with_message(PyExc_ValueError,
                       "queries must be a string, a list of strings, or a dict");
    return false;
  }
  for (PyObject* item : texts) {
    std::optional<std::string> text = utf8_of(item);
    if (!text) return false;
    out.push_back(std::move(*text));
  }
  return true;
}

}  // namespace jolvan::python

namespace jolvan::python {

namespace {

// collections.abc.Sequence, imported on first use and kept for the life of the process.
PyObject* sequence_abc() {
  static PyObject* cached = nullptr;
  if (cached != nullptr) return cached;
  PyRef module(PyImport_ImportModule("collections.abc"));
  if (!module) return nullptr;
  PyObject* sequence = PyObject_GetAttrString(module.get(), "Sequence");
  if (sequence == nullptr) return nullptr;
  // The import can run Python code and let another thread fill the cache first. The object stored
  // first wins, and this extra reference is dropped.
  if (cached != nullptr) {
    Py_DECREF(sequence);
    return cached;
  }
  cached = sequence;
  return cached;
}

}  // namespace

bool convert_text_sequence(PyObject* object, std::vector<std::string>& out) {
  // A str is itself a Sequence of one-character strs, so without this test "abc" would become
  // three texts.
  if (PyUnicode_Check(object)) return false;
  PyObject* sequence = sequence_abc();
  if (sequence == nullptr) return false;
  const int is_sequence = PyObject_IsInstance(object, sequence);
  // Zero means "not a sequence" and -1 means the check itself raised; the caller tells them apart
  // by whether an exception is set.
  if (is_sequence <= 0) return false;
  const Py_ssize_t size = PySequence_Size(object);
  if (size < 0) return false;
  for (Py_ssize_t i = 0; i < size; ++i) {
    PyRef item(PySequence_GetItem(object, i));
    if (!item) return false;
    // For example, b"ab" is a Sequence but yields ints, so it ends here without an exception.
    // Texts appended before a bad item stay in out.
    if (!PyUnicode_Check(item.get())) return false;
    std::optional<std::string> text = utf8_of(item.get());
    if (!text) return false;
    out.push_back(std::move(*text));
  }
  return true;
}

}  // namespace jolvan::python
