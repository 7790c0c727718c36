// What every scan loop needs from the thread that owns the interpreter: giving its lock up
// while scanning, taking it back, and running pending signal handlers in between.
#pragma once

#include <expected>
#include <string>

namespace jolvan {

// A failure raised by the host (an interrupt, or an exception from a callback). The host keeps
// the real exception; the message is for display.
struct HostError {
  std::string message;
  bool operator==(const HostError&) const = default;
};

// The part shared by the single-source and the multi-source hosts. The Python binding
// implements it with the interpreter; tests and worker threads use stand-ins.
class Host {
 public:
  virtual ~Host() = default;
  virtual void release_lock() = 0;
  virtual void acquire_lock() = 0;
  // Runs pending signal handlers; an error (such as the interrupt) fails the run.
  virtual std::expected<void, HostError> check_signals() = 0;
};

}  // namespace jolvan
