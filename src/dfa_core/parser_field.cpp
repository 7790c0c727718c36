#include "dfa_core/parser_field.h"

#include <cstdint>
#include <optional>

#include "text/utf8.h"

namespace jolvan {
namespace {

constexpr char32_t kHighSurrogateFirst = 0xD800;
constexpr char32_t kHighSurrogateLast = 0xDBFF;
constexpr char32_t kLowSurrogateFirst = 0xDC00;
constexpr char32_t kLowSurrogateLast = 0xDFFF;

bool is_high_surrogate(char32_t unit) {
  return unit >= kHighSurrogateFirst && unit <= kHighSurrogateLast;
}
bool is_low_surrogate(char32_t unit) {
  return unit >= kLowSurrogateFirst && unit <= kLowSurrogateLast;
}

// The code unit of a `\uXXXX` escape starting at text[at], if one is there.
std::optional<char32_t> unicode_escape_at(std::string_view text, std::size_t at) {
  if (text.size() < at + 6 || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  char32_t unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = utf8::hex_digit_value(text[i]);
    if (digit < 0) return std::nullopt;
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

std::optional<char> simple_escape(char letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

std::unexpected<QueryParseError> unpaired_surrogate(std::string_view inner) {
  return std::unexpected(
      QueryParseError{QueryParseError::Kind::UnpairedSurrogate, std::string(inner)});
}

// Decodes the text between the quotes of a quoted field, left to right.
std::expected<std::string, QueryParseError> decode_quoted(std::string_view inner) {
  std::string name;
  std::size_t i = 0;
  while (i < inner.size()) {
    if (inner[i] != '\\' || i + 1 == inner.size()) {  // a lone trailing backslash is kept
      name += inner[i++];
      continue;
    }
    if (const auto escaped = simple_escape(inner[i + 1])) {
      name += *escaped;
      i += 2;
      continue;
    }
    const auto unit = unicode_escape_at(inner, i);
    if (!unit) {  // not an escape the grammar admits: keep the backslash, copy on
      name += inner[i++];
      continue;
    }
    i += 6;
    if (is_low_surrogate(*unit)) return unpaired_surrogate(inner);
    if (!is_high_surrogate(*unit)) {
      utf8::append(name, *unit);
      continue;
    }
    const auto low = unicode_escape_at(inner, i);
    if (!low || !is_low_surrogate(*low)) return unpaired_surrogate(inner);
    i += 6;
    utf8::append(name, 0x10000 + (*unit - kHighSurrogateFirst) * 0x400 +
                          (*low - kLowSurrogateFirst));
  }
  return name;
}

// Document keys are compared by their raw bytes between the quotes, and JSON text always
// escapes these characters in keys, so a name holding one can never match: a double quote,
// a backslash, a C0 control, DEL or a C1 control (U+0080 to U+009F, bytes C2 80 to C2 9F).
bool is_matchable(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(name[i]);
    if (byte == '"' || byte == '\\' || byte < 0x20 || byte == 0x7F) return false;
    if (byte == 0xC2 && i + 1 < name.size()) {
      const auto next = static_cast<std::uint8_t>(name[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool is_quoted(std::string_view text) {
  return text.size() >= 2 && text.front() == '"' && text.back() == '"';
}

}  // namespace

std::expected<std::string, QueryParseError> field_name(std::string_view field_text) {
  auto name = is_quoted(field_text) ? decode_quoted(field_text.substr(1, field_text.size() - 2))
                                    : std::expected<std::string, QueryParseError>(field_text);
  if (!name) return name;
  if (!is_matchable(*name)) {
    return std::unexpected(
        QueryParseError{QueryParseError::Kind::UnmatchableFieldName, std::move(*name)});
  }
  return name;
}

}  // namespace jolvan
