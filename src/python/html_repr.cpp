#include "python/html_repr.h"

#include "python/py_ref.h"

namespace jolvan::python {

PyObject* render_html(const char* renderer, PyObject* args) {
  // Imported on first need; the import system keeps it afterwards.
  PyRef module(PyImport_ImportModule("jolvan._html"));
  if (!module) return nullptr;
  PyRef function(PyObject_GetAttrString(module.get(), renderer));
  if (!function) return nullptr;
  return PyObject_CallObject(function.get(), args);
}

}  // namespace jolvan::python
