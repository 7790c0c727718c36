// The one place the binding includes Python.h: always through the stable ABI of Python 3.10.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace jolvan::python {

// A METH_VARARGS | METH_KEYWORDS function in the PyCFunction slot of a PyMethodDef, where the
// interpreter calls it with the arguments its flags declare. Going through void (*)() tells
// the compiler that the change of function type is intended.
inline PyCFunction keywords_function(PyCFunctionWithKeywords function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace jolvan::python
