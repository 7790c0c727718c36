// The interpreter lock released for the life of a scope, and taken back however the scope is
// left: also when a failed allocation unwinds through it, so that the guard at the binding's
// entry raises MemoryError with the lock held.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

class ReleasedLock {
 public:
  ReleasedLock() : saved_(PyEval_SaveThread()) {}
  ~ReleasedLock() { PyEval_RestoreThread(saved_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace jolvan::python
