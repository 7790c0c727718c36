// A Python exception taken out of the interpreter and owned: kept to be raised again later,
// or set aside while other Python code runs. The binding's one way to hold an exception.
#pragma once

#include <utility>

#include "python/py_ref.h"
#include "python/python_api.h"

namespace jolvan::python {

class PendingException {
 public:
  PendingException() = default;

  // Takes the current exception of this thread, if any, out of the interpreter (normalised
  // when `normalise`, with its traceback attached to the value).
  static PendingException take(bool normalise = false) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    if (normalise && type != nullptr) {
      PyErr_NormalizeException(&type, &value, &traceback);
      if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
    }
    PendingException taken;
    taken.type_ = PyRef(type);
    taken.value_ = PyRef(value);
    taken.traceback_ = PyRef(traceback);
    return taken;
  }

  explicit operator bool() const { return static_cast<bool>(type_); }
  PyObject* type() const { return type_.get(); }
  PyObject* value() const { return value_.get(); }

  // Forgets the exception without releasing it: for when the interpreter is already gone.
  void abandon() {
    (void)type_.release();
    (void)value_.release();
    (void)traceback_.release();
  }

  // Makes the exception current again and forgets it; nothing when there is none.
  void restore() {
    if (!type_) return;
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }

  // Makes a copy of the exception current, keeping it for later.
  void restore_copy() const {
    if (!type_) return;
    PyErr_Restore(Py_XNewRef(type_.get()), Py_XNewRef(value_.get()), Py_XNewRef(traceback_.get()));
  }

 private:
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// Sets aside the exception pending on this thread (if any) for the scope, so that Python code
// can run, and makes it current again at the end of the scope.
class ExceptionSetAside {
 public:
  ExceptionSetAside() : kept_(PendingException::take()) {}
  ~ExceptionSetAside() { kept_.restore(); }
  ExceptionSetAside(const ExceptionSetAside&) = delete;
  ExceptionSetAside& operator=(const ExceptionSetAside&) = delete;

 private:
  PendingException kept_;
};

}  // namespace jolvan::python
