/*
 * Sets one module attribute and records its name in `__all__`. The name is appended first, and the
 * attribute is set only once that has worked.
 */
#include "python/module_registry.h"

#include "python/py_ref.h"

namespace jolvan::python {
namespace {

// The module's __all__, made (empty) when it has none yet.
PyRef module_all_list(PyObject* module) {
  PyRef all(PyObject_GetAttrString(module, "__all__"));
  if (all) return all;
  // Only a missing attribute leads to a new list; after another error the null result makes
  // add_to_module raise its SystemError instead.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return PyRef();
  PyErr_Clear();
  all = PyRef(PyList_New(0));
  if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return PyRef();
  return all;
}

}  // namespace

int add_to_module(PyObject* module, const char* name, PyObject* value) {
  const PyRef all = module_all_list(module);
  bool appended = false;
  if (all && PyList_Check(all.get())) {
    const PyRef text(PyUnicode_FromString(name));
    appended = text && PyList_Append(all.get(), text.get()) == 0;
  }
  if (!appended) {
    PyErr_Clear();
    PyErr_SetString(PyExc_SystemError, "could not append __name__ to __all__");
    return -1;
  }
  return PyObject_SetAttrString(module, name, value);
}

}  // namespace jolvan::python
