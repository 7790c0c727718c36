#include "python/module_registry.h"

namespace jolvan::python {

static PyObject* module_all_list(PyObject* module) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all != nullptr) return all;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  all = PyList_New(0);
  if (all == nullptr) return nullptr;
  if (PyObject_SetAttrString(module, "__all__", all) < 0) {
    Py_DECREF(all);
    return nullptr;
  }
  return all;
}

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = module_all_list(module);
  bool appended = false;
  if (all != nullptr && PyList_Check(all)) {
    PyObject* text = PyUnicode_FromString(name);
    appended = text != nullptr && PyList_Append(all, text) == 0;
    Py_XDECREF(text);
  }
  Py_XDECREF(all);
  if (!appended) {
    PyErr_Clear();
    PyErr_SetString(PyExc_SystemError, "could not append __name__ to __all__");
    return -1;
  }
  return PyObject_SetAttrString(module, name, value);
}

}  // namespace jolvan::python
