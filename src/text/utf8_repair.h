// Validating UTF-8 and repairing it: every maximal ill-formed sequence becomes one U+FFFD,
// the rule shared by decoded strings, error-context snippets and path labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "text/utf8.h"

namespace jolvan::utf8 {

// One UTF-8 sequence at some position: its length when `valid`, otherwise the length of its
// maximal ill-formed prefix (at least 1), which is replaced by one U+FFFD as a whole.
struct Sequence {
  std::size_t length;
  bool valid;
};

// Well-formed sequences are those of the Unicode standard: no overlong forms, no surrogates,
// nothing above U+10FFFF. Each lead byte fixes the count and the range of its second byte.
inline Sequence measure_sequence(std::string_view bytes, std::size_t at) {
  const auto lead = static_cast<std::uint8_t>(bytes[at]);
  if (lead < 0x80) return {1, true};
  std::size_t continuation_bytes = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_bytes = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_bytes = 2;
    if (lead == 0xE0) low = 0xA0;   // shorter forms are overlong
    if (lead == 0xED) high = 0x9F;  // D800..DFFF are surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_bytes = 3;
    if (lead == 0xF0) low = 0x90;   // shorter forms are overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return {1, false};  // a continuation byte, C0, C1 or F5..FF cannot start a sequence
  }
  for (std::size_t k = 1; k <= continuation_bytes; ++k) {
    if (at + k >= bytes.size()) return {k, false};
    const auto byte = static_cast<std::uint8_t>(bytes[at + k]);
    if (byte < low || byte > high) return {k, false};
    low = 0x80;
    high = 0xBF;
  }
  return {continuation_bytes + 1, true};
}

// The offset of the first ill-formed sequence at or after `at`, or bytes.size(). Kept inline:
// every decoded string passes through it.
inline std::size_t end_of_valid(std::string_view bytes, std::size_t at) {
  const auto eight_ascii_bytes = [](const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return (word & 0x8080808080808080ULL) == 0;
  };
  while (at < bytes.size()) {
    // Text is mostly ASCII: pass over it a word at a time.
    while (at + 8 <= bytes.size() && eight_ascii_bytes(bytes.data() + at)) at += 8;
    if (at == bytes.size()) break;
    const Sequence sequence = measure_sequence(bytes, at);
    if (!sequence.valid) return at;
    at += sequence.length;
  }
  return bytes.size();
}

// Appends `bytes` to `out` with every maximal ill-formed sequence replaced by U+FFFD. Inline
// too: every decoded string without escapes is copied through it.
inline void append_repaired(std::string_view bytes, std::string& out) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t bad = end_of_valid(bytes, at);
    out.append(bytes.substr(at, bad - at));
    if (bad == bytes.size()) break;
    out.append(kReplacementCharacter);
    at = bad + measure_sequence(bytes, bad).length;
  }
}

}  // namespace jolvan::utf8

namespace jolvan {

// `bytes` decoded as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace jolvan
