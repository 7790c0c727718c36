// The one way a fuzz target reports a broken property: print what broke and abort, which
// libFuzzer records as a crash (with its input) and the replay test as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace jolvan::fuzz {

[[noreturn]] inline void fail(std::string_view what, std::string_view detail = {}) {
  const std::string message =
      "fuzz property broken: " + std::string(what) + "\n" + std::string(detail) + "\n";
  std::fputs(message.c_str(), stderr);
  std::abort();
}

// For details that cost something to build, test first and call fail().
inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) fail(what, detail);
}

}  // namespace jolvan::fuzz
