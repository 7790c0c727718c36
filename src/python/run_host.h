// The interpreter's side of the scan loops on the calling thread: the lock is released while
// buffers are scanned and taken back between them, when pending signals (Ctrl-C) are checked.
#pragma once

#include <cstdint>
#include <expected>

#include "run/run_loop.h"
#include "python/python_api.h"

namespace jolvan::python {

// The lock given up while scanning and taken back, for either host interface.
template <typename HostInterface>
class InterpreterLock : public HostInterface {
 public:
  void release_lock() final { saved_ = PyEval_SaveThread(); }
  void acquire_lock() final { PyEval_RestoreThread(saved_); }

 private:
  PyThreadState* saved_ = nullptr;
};

// A single-source host with no progress callback and no values to deliver; runs that have them
// override those two. An interrupt leaves its exception set in the interpreter.
class InterpreterHost : public InterpreterLock<RunHost> {
 public:
  std::expected<void, HostError> check_signals() override {
    if (PyErr_CheckSignals() < 0) return std::unexpected(HostError{"interrupted"});
    return {};
  }
  std::expected<bool, HostError> report_progress(std::uint64_t) override { return false; }
  std::expected<void, HostError> deliver_values() override { return {}; }
};

// The host of a run in parallel ranges with nothing to deliver: the lock and signals only.
class InterpreterSignalHost final : public InterpreterLock<Host> {
 public:
  std::expected<void, HostError> check_signals() override {
    if (PyErr_CheckSignals() < 0) return std::unexpected(HostError{"interrupted"});
    return {};
  }
};

}  // namespace jolvan::python
