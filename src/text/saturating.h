// Saturating arithmetic for counts, byte offsets and exponents: at a limit the result stays
// there instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>

namespace jolvan {

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
  return sum;
}

inline std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return sum;
}

inline std::uint64_t saturating_increment(std::uint64_t n) {
  return n == std::numeric_limits<std::uint64_t>::max() ? n : n + 1;
}

}  // namespace jolvan
