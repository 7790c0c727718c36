// The interpreter's side of a scan loop on the calling thread: the lock is released while
// buffers are scanned and taken back between them, when pending signals (Ctrl-C) are checked.
#pragma once

#include <cstdint>
#include <expected>

#include "run/run_loop.h"
#include "python/python_api.h"

namespace jolvan::python {

// A host with no progress callback and no values to deliver; runs that have them override
// those two. An interrupt leaves its exception set in the interpreter.
class InterpreterHost : public RunHost {
 public:
  void release_lock() override { saved_ = PyEval_SaveThread(); }
  void acquire_lock() override { PyEval_RestoreThread(saved_); }

  std::expected<void, HostError> check_signals() override {
    if (PyErr_CheckSignals() < 0) return std::unexpected(HostError{"interrupted"});
    return {};
  }
  std::expected<bool, HostError> report_progress(std::uint64_t) override { return false; }
  std::expected<void, HostError> deliver_values() override { return {}; }

 private:
  PyThreadState* saved_ = nullptr;
};

}  // namespace jolvan::python
