// The one way the binding keeps C++ state in a Python object: the object holds its State by
// value, constructed in place once the object is allocated and destroyed by the type's
// tp_dealloc, so that PyRef members give their references back and containers free their
// memory. Also the one way a heap type is created and kept.
#pragma once

#include <new>
#include <utility>

#include "python/python_api.h"

namespace jolvan::python {

template <typename State>
struct StateObject {
  PyObject_HEAD
  State state;
};

// The basic size for the PyType_Spec of a type whose instances hold a State.
template <typename State>
constexpr int state_object_size() {
  return static_cast<int>(sizeof(StateObject<State>));
}

template <typename State>
State& state_of(PyObject* self) {
  return reinterpret_cast<StateObject<State>*>(self)->state;
}

// A new instance of `type` holding State{args...}; null with the exception set when the
// allocation fails.
template <typename State, typename... Args>
PyObject* new_state_object(PyTypeObject* type, Args&&... args) {
  auto allocate = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = allocate(type, 0);
  if (self == nullptr) return nullptr;
  new (&state_of<State>(self)) State{std::forward<Args>(args)...};
  return self;
}

// The tp_dealloc of every type whose instances hold a State: stops the collector tracking a
// collected object, destroys the state, frees the object and lets go of the reference that
// instances of a heap type hold to it.
template <typename State>
void dealloc_state_object(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if ((PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) != 0) PyObject_GC_UnTrack(self);
  state_of<State>(self).~State();
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);
}

// A heap type made from its spec on first use and kept for the life of the process. A failed
// creation leaves its exception set and returns null; the next call tries again.
class HeapType {
 public:
  explicit HeapType(PyType_Spec& spec) : spec_(spec) {}
  HeapType(const HeapType&) = delete;
  HeapType& operator=(const HeapType&) = delete;

  PyTypeObject* get() {
    if (type_ == nullptr) type_ = PyType_FromSpec(&spec_);
    return reinterpret_cast<PyTypeObject*>(type_);
  }

 private:
  PyType_Spec& spec_;
  PyObject* type_ = nullptr;  // never released: types live as long as the module
};

}  // namespace jolvan::python
