// The one way a fuzz target reports a broken property: print what broke and abort, which
// libFuzzer records as a crash (with its input) and the replay test as a failure.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace jolvan::fuzz {

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (holds) return;
  std::fprintf(stderr, "fuzz property broken: %.*s\n%.*s\n", static_cast<int>(what.size()),
               what.data(), static_cast<int>(detail.size()), detail.data());
  std::abort();
}

}  // namespace jolvan::fuzz
