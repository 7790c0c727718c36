#include "table/decimal_value.h"

#include <algorithm>
#include <cstdint>

namespace jolvan {

std::optional<__int128> scale_decimal(const Number& number, unsigned precision, unsigned scale) {
  // decimal_form gives the exact value as digits × 10^exponent, with the digits stripped of
  // leading and trailing zeros, so a negative shift always leaves a non-zero remainder.
  const DecimalForm form = decimal_form(number);
  if (!form.well_formed) return std::nullopt;
  if (form.digits.empty()) return __int128{0};
  const std::int64_t exponent = form.exponent;
  // Keep the arithmetic in range: beyond ±1000 the answer is known without computing it.
  if (exponent < -1000) return std::nullopt;
  if (exponent > 1000) return std::nullopt;
  const std::int64_t shift = exponent + static_cast<std::int64_t>(scale);
  if (shift < 0) return std::nullopt;
  // The leading digit is not zero, so the value has digits + shift digits before the point.
  if (static_cast<std::int64_t>(form.digits.size()) + shift > static_cast<std::int64_t>(precision)) {
    return std::nullopt;
  }
  __int128 value = 0;
  for (char digit : form.digits) value = value * 10 + (digit - '0');
  for (std::int64_t i = 0; i < shift; ++i) value *= 10;
  return form.negative ? -value : value;
}

std::string int128_text(__int128 value) {
  if (value == 0) return "0";
  const bool negative = value < 0;
  unsigned __int128 magnitude = negative ? -static_cast<unsigned __int128>(value)
                                         : static_cast<unsigned __int128>(value);
  std::string text;
  while (magnitude != 0) {
    text += static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  }
  if (negative) text += '-';
  std::reverse(text.begin(), text.end());
  return text;
}

}  // namespace jolvan
