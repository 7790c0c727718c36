/*
 * Looks for line breaks a word at a time and compacts a row in a single pass. The pass keeps two
 * flags, one for being inside a string and one for a backslash just before the current byte.
 */
#include "ndjson/row_line.h"

#include <cstdint>
#include <cstring>

#include "text/byte_lanes.h"

namespace jolvan {

bool has_line_break(std::string_view span) {
  return any_lane(span, [](std::uint64_t word) {
    return lanes_equal(word, '\n') | lanes_equal(word, '\r');
  });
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
