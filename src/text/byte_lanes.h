// Byte tests eight bytes at a time, in plain 64-bit arithmetic: the strings they serve (keys,
// cells, spans of a row) are mostly short, where a call to a library search would cost more
// than the whole test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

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

// Eight lanes of a text of 1 to 7 bytes, read without touching a byte outside it: every lane
// holds some byte of the text and every byte is in some lane (some twice), which is all that
// a test for whether any byte passes needs.
inline std::uint64_t load_short_lanes(const char* at, std::size_t size) {
  if (size >= 4) {
    std::uint32_t first;
    std::uint32_t last;
    std::memcpy(&first, at, sizeof first);
    std::memcpy(&last, at + size - 4, sizeof last);
    return first | (std::uint64_t{last} << 32);
  }
  const auto byte = [at](std::size_t i) { return std::uint64_t{static_cast<std::uint8_t>(at[i])}; };
  const std::uint64_t three = byte(0) | (byte(size / 2) << 8) | (byte(size - 1) << 16);
  return three | (three << 24) | (three << 48);
}

// Whether some byte of `text` passes `test`, which takes eight bytes as a word and returns
// nonzero when one of them passes (lanes_equal, say). The bytes after the last whole word are
// read again with the word that ends the text, and a short text with load_short_lanes, so no
// byte is ever tested on its own.
template <typename Test>
inline bool any_lane(std::string_view text, Test test) {
  const char* at = text.data();
  const std::size_t size = text.size();
  if (size < 8) return size != 0 && test(load_short_lanes(at, size)) != 0;
  const char* const last_word = at + size - 8;
  for (; at < last_word; at += 8) {
    if (test(load_lanes(at)) != 0) return true;
  }
  return test(load_lanes(last_word)) != 0;
}

}  // namespace jolvan
