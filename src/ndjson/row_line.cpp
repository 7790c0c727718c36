#include "ndjson/row_line.h"

#include <cstdint>
#include <cstring>

namespace jolvan {
namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// A byte of `word` equal to `byte` sets the high bit of its lane (exact, no false positives).
inline std::uint64_t lanes_equal(std::uint64_t word, std::uint8_t byte) {
  const std::uint64_t x = word ^ (kOnes * byte);
  return ~(((x & ~kHighs) + ~kHighs) | x) & kHighs;
}

}  // namespace

bool has_line_break(std::string_view span) {
  const char* bytes = span.data();
  std::size_t i = 0;
  for (; i + 8 <= span.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, sizeof word);
    if ((lanes_equal(word, '\n') | lanes_equal(word, '\r')) != 0) return true;
  }
  for (; i < span.size(); ++i) {
    if (bytes[i] == '\n' || bytes[i] == '\r') return true;
  }
  return false;
}

void append_compacted_row(std::string& out, std::string_view span) {
  static constexpr char kHex[] = "0123456789abcdef";
  bool in_string = false;
  bool after_backslash = false;
  for (const char c : span) {
    const auto byte = static_cast<unsigned char>(c);
    if (!in_string) {
      if (byte == ' ' || byte == '\t' || byte == '\n' || byte == '\r') continue;
      out += c;
      if (byte == '"') in_string = true;
      continue;
    }
    if (byte < 0x20) {
      switch (byte) {
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
          const char unicode[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
          out.append(unicode, sizeof unicode);
        }
      }
      after_backslash = false;
      continue;
    }
    out += c;
    if (after_backslash) {
      after_backslash = false;
    } else if (byte == '"') {
      in_string = false;
    } else if (byte == '\\') {
      after_backslash = true;
    }
  }
}

}  // namespace jolvan
