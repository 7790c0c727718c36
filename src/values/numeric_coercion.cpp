/*
 * Tells whether the raw text of an atom or a string stands for a number, and converts it to a
 * double. Both entry points test the opening characters, then ask is_float_literal to accept the
 * whole text, and only then call text_to_double, which therefore gets a complete literal. Small
 * integer atoms skip the last two steps, while strings are first checked as UTF-8 and trimmed.
 */
#include "values/numeric_coercion.h"

#include <cctype>
#include <cstdint>

#include "text/ascii.h"
#include "text/utf8.h"
#include "text/white_space.h"
#include "values/number.h"

namespace jolvan {
namespace {

// `lower_word` must already be lower case, since only `text` is folded. The cast keeps bytes from
// 0x80 up from reaching std::tolower as negative numbers, for which it is undefined.
bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) != lower_word[i]) return false;
  }
  return true;
}

std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_ascii_digit(text[i])) ++i;
  return i - from;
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
      // Moves past each visible character, so inner spaces stay and trailing ones fall outside:
      // for " 3 ", begin is 1 and end is 2.
      end = i;
    }
  }
  if (begin == raw.size()) return std::string_view{};
  return raw.substr(begin, end - begin);
}

// A small integer atom converts straight from its digits: both the conversion of the
// magnitude and the correctly rounded text conversion give the double nearest to it, and the
// sign is applied alike (`-0` is -0.0).
std::optional<double> small_integer_as_double(std::string_view atom) {
  const std::optional<SmallInteger> integer = read_small_integer(atom);
  if (!integer) return std::nullopt;
  const auto value = static_cast<double>(integer->magnitude);
  return integer->negative ? -value : value;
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
  // One digit on either side of the point is enough: `5.` and `.5` go on, `.` and `-` stop here.
  if (integer_digits == 0 && fraction_digits == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent_digits = count_digits(text, i);
    if (exponent_digits == 0) return false;
    i += exponent_digits;
  }
  // `1.2.3` stops at its second point, with i at 3 of 5, and is refused.
  return i == text.size();
}

std::optional<double> atom_as_number(std::string_view atom) {
  if (atom.empty() || !(atom.front() == '-' || is_ascii_digit(atom.front()))) return std::nullopt;
  if (const std::optional<double> integer = small_integer_as_double(atom)) return integer;
  if (!is_float_literal(atom)) return std::nullopt;
  return text_to_double(atom);
}

std::optional<double> string_as_number(std::string_view raw) {
  const std::optional<std::string_view> text = trimmed_utf8(raw);
  if (!text || text->empty()) return std::nullopt;
  std::size_t i = (text->front() == '+' || text->front() == '-') ? 1 : 0;
  // Shuts out `nan` and `inf`, which is_float_literal would accept. Testing i first covers a lone
  // `+`, where i equals the size.
  if (i >= text->size() || !(is_ascii_digit((*text)[i]) || (*text)[i] == '.')) return std::nullopt;
  if (!is_float_literal(*text)) return std::nullopt;
  return text_to_double(*text);
}

}  // namespace jolvan
