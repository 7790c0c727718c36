#include "python/double_repr.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <system_error>

namespace jolvan::python {
namespace {

// The shortest round-trip digits of a finite value in scientific form, "d.ddde±x": its
// significant digits (the point removed) and the power of ten of the first digit.
struct ShortestDigits {
  std::string digits;
  int exponent = 0;
};

ShortestDigits shortest_digits(double magnitude) {
  char buffer[32];
  // 32 bytes always hold the shortest scientific form of a double ("d.<16 digits>e-xxx").
  const char* const end =
      std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific).ptr;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e_at = text.find('e');
  ShortestDigits result;
  for (const char c : text.substr(0, e_at)) {
    if (c != '.') result.digits.push_back(c);
  }
  std::from_chars(text.data() + e_at + 1 + (text[e_at + 1] == '+'), text.data() + text.size(),
                  result.exponent);
  return result;
}

// Places the decimal point `integer_digits` digits into `digits` (which may be before the first
// digit or past the last), padding with zeros, and leaves no fraction for whole values.
std::string place_point(const std::string& digits, int integer_digits) {
  const int count = static_cast<int>(digits.size());
  if (integer_digits <= 0) {
    return "0." + std::string(static_cast<std::size_t>(-integer_digits), '0') + digits;
  }
  if (integer_digits >= count) {
    return digits + std::string(static_cast<std::size_t>(integer_digits - count), '0');
  }
  const auto split = static_cast<std::size_t>(integer_digits);
  return digits.substr(0, split) + "." + digits.substr(split);
}

}  // namespace

std::string double_repr(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0) return sign + "0";
  const ShortestDigits shortest = shortest_digits(std::fabs(value));
  return sign + place_point(shortest.digits, shortest.exponent + 1);
}

}  // namespace jolvan::python
