// The thread binding of the lazy iterators (Items, NdjsonLines, TableBatches): an iterator may
// only be used on the thread that created it, and a call holds it exclusively, so that a call
// made from inside it (a file-like source's read(), for instance) cannot change it underneath.
#pragma once

#include <optional>
#include <string>

#include "python/errors.h"
#include "python/python_api.h"

namespace jolvan::python {

struct IteratorBinding {
  unsigned long owner_thread = PyThread_get_thread_ident();
  bool in_call = false;
};

// False, with the internal-error exception raised, on any thread but the owner's.
inline bool on_owner_thread(const IteratorBinding& binding, const char* class_name) {
  if (PyThread_get_thread_ident() == binding.owner_thread) return true;
  raise_internal_error(std::string(class_name) + " is unsendable, but sent to another thread");
  return false;
}

// Holds the iterator for the life of a scope: what every admitted call does, and all an Arrow
// stream's callback does, since consumers drive a stream from threads of their own.
class IteratorHold {
 public:
  explicit IteratorHold(IteratorBinding& binding) : binding_(binding) { binding.in_call = true; }
  ~IteratorHold() { binding_.in_call = false; }
  IteratorHold(const IteratorHold&) = delete;
  IteratorHold& operator=(const IteratorHold&) = delete;

 private:
  IteratorBinding& binding_;
};

// Admits a call only on the owner thread and only while no other call holds the iterator; an
// admitted call holds it until the guard goes out of scope.
class IteratorCall {
 public:
  IteratorCall(IteratorBinding& binding, const char* class_name) {
    if (!on_owner_thread(binding, class_name)) return;
    if (binding.in_call) {
      raise_with_message(PyExc_RuntimeError, std::string(class_name) +
                                                  " is already in use by another call on this "
                                                  "thread");
      return;
    }
    hold_.emplace(binding);
  }
  IteratorCall(const IteratorCall&) = delete;
  IteratorCall& operator=(const IteratorCall&) = delete;

  bool admitted() const { return hold_.has_value(); }

 private:
  std::optional<IteratorHold> hold_;
};

}  // namespace jolvan::python
