// Keeps C++ exceptions out of the interpreter: each function the interpreter calls is entered
// through guarded<function>, which turns a failed allocation into MemoryError instead of
// letting it unwind through the interpreter's frames and end the process.
#pragma once

#include <new>
#include <type_traits>

#include "python/python_api.h"

namespace jolvan::python {

template <auto Function>
struct Guarded;

template <typename Result, typename... Args, Result (*Function)(Args...)>
struct Guarded<Function> {
  static Result call(Args... args) noexcept {
    try {
      return Function(args...);
    } catch (const std::bad_alloc&) {
      PyErr_NoMemory();
      if constexpr (std::is_pointer_v<Result>) {
        return nullptr;
      } else {
        return static_cast<Result>(-1);
      }
    }
  }
};

// The function with the same signature as `Function`, guarded.
template <auto Function>
inline constexpr auto guarded = &Guarded<Function>::call;

}  // namespace jolvan::python
