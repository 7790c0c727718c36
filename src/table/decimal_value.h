// Exact scaling of JSON numbers into the unscaled 128-bit integers of decimal(P,S) columns.
#pragma once

#include <optional>
#include <string>

#include "values/number.h"

namespace jolvan {

// value × 10^scale when that is an integer whose absolute value is below 10^precision
// (precision at most 38); nothing when the number cannot be represented exactly.
std::optional<__int128> scale_decimal(const Number& number, unsigned precision, unsigned scale);

// The decimal text of a 128-bit integer.
std::string int128_text(__int128 value);

}  // namespace jolvan
