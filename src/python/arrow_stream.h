// What the Arrow PyCapsule stream protocol (__arrow_c_stream__) of Table and TableBatches
// shares: the capsule named "arrow_array_stream" around an ArrowArrayStream, and the interpreter
// lock its callbacks take, on whatever thread the consumer (pyarrow, polars, duckdb) calls from.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "arrow_ffi/array_stream.h"
#include "python/python_api.h"

namespace jolvan::python {

// The interpreter lock, taken for the life of a scope on any thread, the consumer's own
// threads included, and given back at its end.
class InterpreterLock {
 public:
  InterpreterLock() : state_(PyGILState_Ensure()) {}
  ~InterpreterLock() { PyGILState_Release(state_); }
  InterpreterLock(const InterpreterLock&) = delete;
  InterpreterLock& operator=(const InterpreterLock&) = delete;

 private:
  PyGILState_STATE state_;
};

// A capsule holding a stream of `producer`'s batches, or null with an exception set.
PyObject* stream_capsule(std::unique_ptr<BatchProducer> producer);

// For a stream callback, with the lock held: a pending signal (Ctrl-C) as the text of the
// error that ends the stream; nothing when no signal is pending. No exception stays set (a
// consumer's thread is no Python caller), but Ctrl-C is raised again for the interpreter.
std::optional<std::string> pending_signal_text();

// For a stream callback, with the lock held: drops an exception left set on this thread.
void drop_exception();

}  // namespace jolvan::python
