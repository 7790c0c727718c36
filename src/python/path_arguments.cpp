/*
 * Converts path arguments between Python objects and file system bytes. path_text() uses
 * is_path_like() to reject unsuitable objects before calling __fspath__, and file_system_bytes()
 * encodes the resulting text for the operating system.
 */
#include "python/path_arguments.h"

#include <string>

#include "python/arguments.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace jolvan::python {

bool is_path_like(PyObject* object) {
  if (PyUnicode_Check(object) || PyBytes_Check(object)) return false;
  // Looked up on the type, as os.fspath does, so an instance attribute does not count.
  return PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__fspath__") == 1;
}

PyObject* path_text(PyObject* object, const char* what) {
  if (PyUnicode_Check(object)) return Py_NewRef(object);
  // A bytes object passed directly is refused here, although bytes returned by __fspath__ are
  // accepted and decoded below.
  if (!is_path_like(object)) {
    raise_with_message(PyExc_TypeError, std::string(what) + " must be str or os.PathLike, not " +
                                            type_name_of(object));
    return nullptr;
  }
  PyRef path(PyOS_FSPath(object));
  if (!path) return nullptr;
  if (PyUnicode_Check(path.get())) return path.release();
  // PyOS_FSPath returns only str or bytes.
  return PyUnicode_DecodeFSDefaultAndSize(PyBytes_AsString(path.get()),
                                          PyBytes_Size(path.get()));
}

std::optional<std::string> file_system_bytes(PyObject* text) {
  PyRef encoded(PyUnicode_EncodeFSDefault(text));
  if (!encoded) return std::nullopt;
  // The explicit size copies the whole encoded value instead of stopping at a zero byte.
  return std::string(PyBytes_AsString(encoded.get()),
                     static_cast<std::size_t>(PyBytes_Size(encoded.get())));
}

}  // namespace jolvan::python
