// An owned Python reference that is released when it goes out of scope (the GIL must be held),
// and lists built from C++ ranges.
#pragma once

#include <iterator>
#include <utility>

#include "python/python_api.h"

namespace jolvan::python {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null, e.g. a failed call).
  explicit PyRef(PyObject* owned) : object_(owned) {}
  static PyRef borrow(PyObject* borrowed) {
    Py_XINCREF(borrowed);
    return PyRef(borrowed);
  }
  PyRef(const PyRef& other) : object_(other.object_) { Py_XINCREF(object_); }
  PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  PyRef& operator=(PyRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~PyRef() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  // Gives the reference away (for returning to Python).
  PyObject* release() { return std::exchange(object_, nullptr); }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  PyObject* object_ = nullptr;
};

// A new list holding convert(item) for every item of `items`, in order. `convert` returns a new
// reference, or null with an exception set, which fails the whole list (null is returned).
template <typename Items, typename Convert>
PyRef list_of(const Items& items, Convert convert) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
  if (!list) return list;
  Py_ssize_t index = 0;
  for (const auto& item : items) {
    PyObject* converted = convert(item);
    if (converted == nullptr) return PyRef();
    PyList_SetItem(list.get(), index++, converted);  // steals `converted`
  }
  return list;
}

}  // namespace jolvan::python
