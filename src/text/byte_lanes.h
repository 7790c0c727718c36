// Byte tests eight bytes at a time, in plain 64-bit arithmetic: the strings they serve (keys,
// cells, spans of a row) are mostly short, where a call to a library search would cost more
// than the whole test.
#pragma once

#include <cstdint>
#include <cstring>

namespace jolvan {

inline constexpr std::uint64_t kLaneOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kLaneHighBits = 0x8080808080808080ULL;

// The eight bytes at `at`, in memory order.
inline std::uint64_t load_lanes(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The high bit of every byte of `word` equal to `byte`, and no other bit (exact in every lane).
inline std::uint64_t lanes_equal(std::uint64_t word, std::uint8_t byte) {
  const std::uint64_t x = word ^ (kLaneOnes * byte);
  return ~(((x & ~kLaneHighBits) + ~kLaneHighBits) | x) & kLaneHighBits;
}

}  // namespace jolvan
