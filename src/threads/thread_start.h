// What every thread the system starts does first: it makes the C++ run-time's per-thread state
// that throwing an exception needs. The run-time library is loaded with the module, after the
// process started, so the C library makes that state on its first use in each thread, and when
// it cannot allocate it there it ends the whole process instead of reporting a failure. Left to
// itself, that first use is the first std::bad_alloc the thread throws: exactly when memory has
// run out. Made at the start, it is made while memory is still to be had, and a failed
// allocation later unwinds into the thread's own handler as it should.
#pragma once

#include <exception>

namespace jolvan {

inline void prepare_thread_for_failures() {
  // Reading the thread's count of uncaught exceptions makes its exception state.
  [[maybe_unused]] const volatile int uncaught = std::uncaught_exceptions();
}

}  // namespace jolvan
