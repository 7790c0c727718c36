#include "values/numeric_coercion.h"

#include <cctype>
#include <cstdint>

#include "text/utf8.h"
#include "values/number.h"

namespace jolvan {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_word[i]) return false;
  }
  return true;
}

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_digit(text[i])) ++i;
  return i - from;
}

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Validates `raw` as UTF-8 and returns it without surrounding Unicode white space.
std::optional<std::string_view> trimmed_utf8(std::string_view raw) {
  std::size_t begin = raw.size();
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t start = i;
    char32_t cp = 0;
    if (!utf8::decode(raw, i, cp)) return std::nullopt;
    if (!is_unicode_white_space(cp)) {
      if (begin == raw.size()) begin = start;
      end = i;
    }
  }
  if (begin == raw.size()) return std::string_view{};
  return raw.substr(begin, end - begin);
}

}  // namespace

bool is_float_literal(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::string_view body = text.substr(i);
  if (equals_ignoring_case(body, "nan") || equals_ignoring_case(body, "inf") ||
      equals_ignoring_case(body, "infinity")) {
    return true;
  }
  const std::size_t integer_digits = count_digits(text, i);
  i += integer_digits;
  std::size_t fraction_digits = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    fraction_digits = count_digits(text, i);
    i += fraction_digits;
  }
  if (integer_digits == 0 && fraction_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_digits = count_digits(text, i);
    if (exponent_digits == 0) return false;
    i += exponent_digits;
  }
  return i == text.size();
}

std::optional<double> atom_as_number(std::string_view atom) {
  if (atom.empty() || !(atom.front() == '-' || is_digit(atom.front()))) return std::nullopt;
  if (!is_float_literal(atom)) return std::nullopt;
  return text_to_double(atom);
}

std::optional<double> string_as_number(std::string_view raw) {
  const std::optional<std::string_view> text = trimmed_utf8(raw);
  if (!text || text->empty()) return std::nullopt;
  std::size_t i = (text->front() == '+' || text->front() == '-') ? 1 : 0;
  if (i >= text->size() || !(is_digit((*text)[i]) || (*text)[i] == '.')) return std::nullopt;
  if (!is_float_literal(*text)) return std::nullopt;
  return text_to_double(*text);
}

}  // namespace jolvan
