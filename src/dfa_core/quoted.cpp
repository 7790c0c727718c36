/*
 * Turns text into a double-quoted, escaped form that shows invisible characters. The input is
 * decoded one code point at a time, and each is written as a short escape, as a hexadecimal escape
 * or as plain UTF-8. Malformed bytes come out as U+FFFD, so the result is valid UTF-8 whatever the
 * input.
 */
#include "dfa_core/quoted.h"

#include <cstdint>

#include <fmt/format.h>

namespace jolvan {
namespace {

// Decodes one UTF-8 sequence at text[i]; returns the code point (U+FFFD for an invalid
// sequence) and advances i past what was consumed.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The cast matters where char is signed: a byte such as 0xE2 would otherwise be negative and
  // pass the ASCII test.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const std::uint8_t lead = byte(i);
  if (lead < 0x80) {
    ++i;
    return lead;
  }
  int length = 0;
  char32_t cp = 0;
  char32_t minimum = 0;
  if ((lead & 0xE0) == 0xC0) { length = 2; cp = lead & 0x1F; minimum = 0x80; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; cp = lead & 0x0F; minimum = 0x800; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; cp = lead & 0x07; minimum = 0x10000; }
  else { ++i; return 0xFFFD; }
  // A bad sequence consumes one byte only, so decoding resumes at the very next one. A cut-off E2
  // 82 at the end therefore gives two U+FFFD.
  if (i + length > text.size()) { ++i; return 0xFFFD; }
  for (int k = 1; k < length; ++k) {
    const std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past the Unicode range and surrogates; C0 80 decodes to 0,
  // below its minimum of 0x80.
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += length;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Characters shown as \u{...}: controls (C0, DEL, C1), the line and paragraph separators,
// and the format characters that render as nothing.
bool is_unprintable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x202A && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x2064) return true;
  if (cp == 0xFEFF) return true;
  return false;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (is_unprintable(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace jolvan
