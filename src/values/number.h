// JSON numbers kept exactly as written: a 64-bit integer, the text of a larger integer, or the
// text of any other literal; their exact decimal value, equality, hash and conversion to double.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace jolvan {

// A tagged union kept as one plain record: `kind` says which field is meaningful.
struct Number {
  enum class Kind : std::uint8_t {
    Integer,      // integer: the value
    BigInteger,   // text: an integer literal that does not fit in 64 bits
    DecimalText,  // text: a fraction, an exponent, or a malformed literal such as `1.2.3`
  };

  Kind kind = Kind::Integer;
  std::int64_t integer = 0;
  std::string text;  // the literal with surrounding ASCII whitespace removed

  static Number from_integer(std::int64_t value) { return {Kind::Integer, value, {}}; }
  static Number big_integer(std::string text) { return {Kind::BigInteger, 0, std::move(text)}; }
  static Number decimal_text(std::string text) { return {Kind::DecimalText, 0, std::move(text)}; }
};

// Reads a number literal without rounding it: an optional `-` and digits that fit in signed
// 64 bits give an integer (`007` is 7, `-0` is 0), larger ones a big integer, anything else
// (a `+`, a fraction, an exponent, stray bytes, a lone `-`) decimal text. Never fails.
Number classify_number(std::string_view literal);

// The same, written into `out`, whose text memory is reused: reading number after number into
// one Number allocates only while its text grows.
void classify_number_into(std::string_view literal, Number& out);

// An integer literal of at most 19 digits after an optional `-` (so that its magnitude fits
// in 64 bits), read from its digits alone: no Number, no text conversion. Nothing for any
// other literal.
struct SmallInteger {
  bool negative = false;
  std::uint64_t magnitude = 0;
};
std::optional<SmallInteger> read_small_integer(std::string_view literal);

// The exact value of a number, (-1)^negative × digits × 10^exponent, with the significant
// digits stripped of leading and trailing zeros; zero has no digits, no sign and exponent 0.
// A text that is not a well-formed number is read the same way byte by byte: the first `.`
// marks the fraction, every other byte before the first `e`/`E` is kept as a digit, and
// non-digits in the exponent are passed over; `well_formed` is then false, so such a text
// never equals a real number.
struct DecimalForm {
  bool well_formed = true;
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;

  bool operator==(const DecimalForm&) const = default;
};

DecimalForm decimal_form(const Number& number);

// Numbers are equal when their exact decimal values are: 1, 1.0, 10e-1 and 0.1e1 are one
// value; -0 equals 0; 0.1 and 0.10000000000000001 differ. Nothing goes through floating point.
bool operator==(const Number& a, const Number& b);

// Agrees with ==: equal numbers hash equally whatever their spelling.
std::size_t hash_value(const Number& number);

template <typename H>
H AbslHashValue(H state, const Number& number) {
  return H::combine(std::move(state), hash_value(number));
}

// The nearest double. Integers convert directly; texts are parsed whole by a correctly rounded
// conversion (see text_to_double).
double to_double(const Number& number);

// Correctly rounded decimal-to-double conversion of the whole text: optional sign, digits,
// optional fraction, optional exponent, or the words `nan`, `inf` and `infinity` in any letter
// case with an optional sign. Values beyond the double range become infinities (or zeros, below
// it); a text that does not convert entirely gives NaN.
double text_to_double(std::string_view text);

}  // namespace jolvan
