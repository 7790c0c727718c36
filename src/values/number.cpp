#include "values/number.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <absl/hash/hash.h>

#include "text/ascii.h"
#include "text/saturating.h"

namespace jolvan {
namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

bool is_ascii_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

std::string_view trim_ascii_space(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

bool all_digits(std::string_view text) { return std::all_of(text.begin(), text.end(), is_ascii_digit); }

// An optional `-` followed by one or more digits and nothing else.
bool has_integer_shape(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  return !text.empty() && all_digits(text);
}

// Appends one digit to an exponent being read; negative exponents accumulate downwards so that
// both limits are reachable. Once a limit is reached the exponent stays there.
std::int64_t push_exponent_digit(std::int64_t exponent, bool negative, int digit) {
  std::int64_t shifted = 0;
  if (__builtin_mul_overflow(exponent, 10, &shifted)) return negative ? kMinInt64 : kMaxInt64;
  return saturating_add(shifted, negative ? -digit : digit);
}

// A borrowed decimal form: the significant digits are `head` followed by `tail` (the two sides
// of a decimal point, or one side only), so reading a text needs no copy.
struct DigitView {
  bool well_formed = true;
  bool negative = false;
  std::string_view head;
  std::string_view tail;
  std::int64_t exponent = 0;

  std::size_t digit_count() const { return head.size() + tail.size(); }
};

// Strips leading and trailing zeros off head+tail; trailing ones raise the exponent.
void strip_zeros(DigitView& view) {
  while (!view.head.empty() && view.head.front() == '0') view.head.remove_prefix(1);
  if (view.head.empty()) {
    while (!view.tail.empty() && view.tail.front() == '0') view.tail.remove_prefix(1);
  }
  std::int64_t stripped = 0;
  while (!view.tail.empty() && view.tail.back() == '0') {
    view.tail.remove_suffix(1);
    ++stripped;
  }
  if (view.tail.empty()) {
    while (!view.head.empty() && view.head.back() == '0') {
      view.head.remove_suffix(1);
      ++stripped;
    }
  }
  view.exponent = saturating_add(view.exponent, stripped);
  if (view.digit_count() == 0) {  // zero, whatever its sign or exponent
    view.negative = false;
    view.exponent = 0;
  }
}

// Reads the exponent text after `e`/`E`: optional sign, then digits. Returns false when the
// text is not exactly that; bytes that are not digits are passed over.
bool read_exponent(std::string_view text, std::int64_t& exponent) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  bool well_formed = !text.empty();
  for (char c : text) {
    if (!is_ascii_digit(c)) {
      well_formed = false;
      continue;
    }
    exponent = push_exponent_digit(exponent, negative, c - '0');
  }
  return well_formed;
}

DigitView read_text(std::string_view text) {
  DigitView view;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    view.negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const std::size_t exponent_mark = std::min(text.find_first_of("eE"), text.size());
  const std::string_view mantissa = text.substr(0, exponent_mark);
  const std::size_t point = mantissa.find('.');
  view.head = mantissa.substr(0, point);
  if (point != std::string_view::npos) view.tail = mantissa.substr(point + 1);
  view.well_formed = view.digit_count() > 0 && all_digits(view.head) && all_digits(view.tail);

  std::int64_t exponent = 0;
  if (exponent_mark < text.size()) {
    view.well_formed &= read_exponent(text.substr(exponent_mark + 1), exponent);
  }
  // Every fraction digit lowers the exponent by one.
  const auto fraction_digits = static_cast<std::int64_t>(
      std::min<std::size_t>(view.tail.size(), static_cast<std::size_t>(kMaxInt64)));
  view.exponent = saturating_add(exponent, -fraction_digits);
  strip_zeros(view);
  return view;
}

// Storage for the digits of an integer, which has no text of its own.
using IntegerDigits = std::array<char, 20>;

DigitView read_integer(std::int64_t value, IntegerDigits& storage) {
  DigitView view;
  view.negative = value < 0;
  // Unsigned negation gives the magnitude of every value, the smallest included.
  std::uint64_t magnitude =
      view.negative ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
  std::size_t start = storage.size();
  while (magnitude != 0) {
    storage[--start] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  }
  view.head = std::string_view(storage.data() + start, storage.size() - start);
  strip_zeros(view);
  return view;
}

DigitView read_number(const Number& number, IntegerDigits& storage) {
  if (number.kind == Number::Kind::Integer) return read_integer(number.integer, storage);
  return read_text(number.text);
}

// Compares the digit sequences head+tail of two views of equal digit count.
bool equal_digits(const DigitView& a, const DigitView& b) {
  std::string_view x = a.head.empty() ? a.tail : a.head;
  std::string_view y = b.head.empty() ? b.tail : b.head;
  bool x_in_tail = a.head.empty();
  bool y_in_tail = b.head.empty();
  while (!x.empty() && !y.empty()) {
    const std::size_t common = std::min(x.size(), y.size());
    if (x.substr(0, common) != y.substr(0, common)) return false;
    x.remove_prefix(common);
    y.remove_prefix(common);
    if (x.empty() && !x_in_tail) {
      x = a.tail;
      x_in_tail = true;
    }
    if (y.empty() && !y_in_tail) {
      y = b.tail;
      y_in_tail = true;
    }
  }
  return x.empty() && y.empty();
}

bool same_value(const DigitView& a, const DigitView& b) {
  return a.well_formed == b.well_formed && a.negative == b.negative &&
         a.exponent == b.exponent && a.digit_count() == b.digit_count() && equal_digits(a, b);
}

std::size_t hash_digits(const DigitView& view, std::string_view digits) {
  return absl::HashOf(view.well_formed, view.negative, view.exponent, digits);
}

std::size_t hash_view(const DigitView& view) {
  if (view.tail.empty()) return hash_digits(view, view.head);
  if (view.head.empty()) return hash_digits(view, view.tail);
  // Digits on both sides of a point: hash them as one sequence, so that 1.5 and 15e-1 agree.
  std::array<char, 64> small;
  if (view.digit_count() <= small.size()) {
    std::copy(view.head.begin(), view.head.end(), small.begin());
    std::copy(view.tail.begin(), view.tail.end(), small.begin() + view.head.size());
    return hash_digits(view, std::string_view(small.data(), view.digit_count()));
  }
  std::string joined;
  joined.reserve(view.digit_count());
  joined.append(view.head).append(view.tail);
  return hash_digits(view, joined);
}

// For a well-formed text that the conversion reported out of range: true when its magnitude is
// at least 1 (so the double overflowed), false when it is below 1 (so it underflowed).
bool magnitude_at_least_one(std::string_view text) {
  const DigitView view = read_text(text);
  const auto digits = static_cast<std::int64_t>(view.digit_count());
  return view.digit_count() > 0 && saturating_add(view.exponent, digits) > 0;
}

}  // namespace

Number classify_number(std::string_view literal) {
  Number number;
  classify_number_into(literal, number);
  return number;
}

void classify_number_into(std::string_view literal, Number& out) {
  const std::string_view text = trim_ascii_space(literal);
  out.integer = 0;
  if (!has_integer_shape(text)) {
    out.kind = Number::Kind::DecimalText;
    out.text.assign(text);
    return;
  }
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc::result_out_of_range) {
    out.kind = Number::Kind::BigInteger;
    out.text.assign(text);
    return;
  }
  out.kind = Number::Kind::Integer;
  out.integer = value;
  out.text.clear();
}

std::optional<SmallInteger> read_small_integer(std::string_view literal) {
  constexpr std::size_t kMaxDigits = 19;
  SmallInteger integer;
  integer.negative = !literal.empty() && literal.front() == '-';
  const std::string_view digits = literal.substr(integer.negative ? 1 : 0);
  if (digits.empty() || digits.size() > kMaxDigits) return std::nullopt;
  for (const char c : digits) {
    if (!is_ascii_digit(c)) return std::nullopt;
    integer.magnitude = integer.magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return integer;
}

DecimalForm decimal_form(const Number& number) {
  IntegerDigits storage;
  const DigitView view = read_number(number, storage);
  DecimalForm form;
  form.well_formed = view.well_formed;
  form.negative = view.negative;
  form.digits.reserve(view.digit_count());
  form.digits.append(view.head).append(view.tail);
  form.exponent = view.exponent;
  return form;
}

bool operator==(const Number& a, const Number& b) {
  if (a.kind == Number::Kind::Integer && b.kind == Number::Kind::Integer) {
    return a.integer == b.integer;
  }
  IntegerDigits storage_a;
  IntegerDigits storage_b;
  return same_value(read_number(a, storage_a), read_number(b, storage_b));
}

std::size_t hash_value(const Number& number) {
  IntegerDigits storage;
  return hash_view(read_number(number, storage));
}

double to_double(const Number& number) {
  if (number.kind == Number::Kind::Integer) return static_cast<double>(number.integer);
  return text_to_double(number.text);
}

double text_to_double(std::string_view text) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // One sign only: the conversion below would accept a second `-`.
  if (text.empty() || text.front() == '+' || text.front() == '-') return kNaN;
  double value = 0;
  const char* const end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  if (stop != end) return kNaN;
  if (error == std::errc::result_out_of_range) {
    value = magnitude_at_least_one(text) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -value : value;
}

}  // namespace jolvan
