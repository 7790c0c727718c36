#include "text/quoted.h"

#include <cstdint>

#include <fmt/format.h>

#include "text/utf8.h"

namespace jolvan {
namespace {

// The code point at text[i] (U+FFFD for an invalid sequence, of which one byte is consumed).
char32_t next_code_point(std::string_view text, std::size_t& i) {
  char32_t cp = 0;
  if (utf8::decode(text, i, cp)) return cp;
  ++i;
  return 0xFFFD;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Space separators other than U+0020, and the line and paragraph separators.
bool is_separator(char32_t cp) {
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

// Format characters: they change how neighbouring text renders but show nothing themselves.
bool is_format(char32_t cp) {
  return cp == 0xAD || (cp >= 0x600 && cp <= 0x605) || cp == 0x61C || cp == 0x6DD ||
         cp == 0x70F || cp == 0x890 || cp == 0x891 || cp == 0x8E2 || cp == 0x180E ||
         (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
         cp == 0x110BD || cp == 0x110CD || (cp >= 0x13430 && cp <= 0x1343F) ||
         (cp >= 0x1BCA0 && cp <= 0x1BCA3) || (cp >= 0x1D173 && cp <= 0x1D17A) ||
         cp == 0xE0001 || (cp >= 0xE0020 && cp <= 0xE007F);
}

// Private-use characters and noncharacters have no agreed glyph.
bool is_private_or_noncharacter(char32_t cp) {
  return (cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000 || (cp >= 0xFDD0 && cp <= 0xFDEF) ||
         (cp & 0xFFFE) == 0xFFFE;
}

// Characters shown as \u{...}: those a reader could not see or tell apart from others.
bool is_unprintable(char32_t cp) {
  return is_control(cp) || is_separator(cp) || is_format(cp) || is_private_or_noncharacter(cp);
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
          utf8::append(out, cp);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace jolvan
