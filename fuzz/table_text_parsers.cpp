// Fuzzes the small text parsers of column typing against plain reference implementations
// written here from their documented rules: dtype texts, timestamps, UUIDs, and the exact
// scaling of numbers into decimal(P,S) columns.
// Input: a byte choosing the parser (0 dtype, 1 timestamp, 2 uuid, 3 decimal); for decimals
// two more bytes choosing the precision (1 to 38) and the scale (0 to the precision); then the
// text.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "table/decimal_value.h"
#include "table/dtype.h"
#include "table/timestamp_text.h"
#include "table/uuid_text.h"
#include "values/number.h"

namespace jolvan::fuzz {
namespace {

// A locale-free test that takes a plain `char`, so bytes of 0x80 and above are simply not digits,
// whichever sign `char` has.
bool digit(char c) { return c >= '0' && c <= '9'; }

// The value of `count` digits at `at`, or -1.
int number_at(std::string_view text, std::size_t at, std::size_t count) {
  // Text that is too short gives -1 as well, so a result of 0 or more also proves that the text
  // reaches `at + count`. The callers index the text on the strength of that.
  if (at + count > text.size()) return -1;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// ---- dtype texts ----

std::optional<std::uint8_t> byte_parameter(std::string_view side) {
  // Outer whitespace goes first and then a single plus sign, so " +038 " reads as 38, while "-1"
  // and "+ 5" are refused at their first non-digit.
  const auto space = [](char c) { return std::string_view(" \t\n\r\f\v").find(c) != std::string_view::npos; };
  while (!side.empty() && space(side.front())) side.remove_prefix(1);
  while (!side.empty() && space(side.back())) side.remove_suffix(1);
  if (!side.empty() && side.front() == '+') side.remove_prefix(1);
  if (side.empty()) return std::nullopt;
  unsigned value = 0;
  for (const char c : side) {
    if (!digit(c)) return std::nullopt;
    // The cap keeps a long run of digits from wrapping round to a small number. Once at 1000 the
    // value stays there, above the limit of 255 tested after the loop.
    value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000u);
  }
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

std::optional<DtypeWord> reference_dtype(std::string_view text) {
  bool nullable = false;
  if (!text.empty() && text.back() == '?') {
    nullable = true;
    text.remove_suffix(1);
  }
  struct Name {
    std::string_view text;
    DtypeKind kind;
    std::uint8_t width;
  };
  // For the small integers the width is the power of two of the byte count: 0 for one byte, 1 for
  // two, 2 for four. Decimals pass their precision in the same argument of `make` instead.
  static constexpr Name kNames[] = {
      {"int", DtypeKind::Int64, 0},         {"int64", DtypeKind::Int64, 0},
      {"float", DtypeKind::Float64, 0},     {"float64", DtypeKind::Float64, 0},
      {"bool", DtypeKind::Bool, 0},         {"boolean", DtypeKind::Bool, 0},
      {"str", DtypeKind::Str, 0},           {"utf8", DtypeKind::Str, 0},
      {"string", DtypeKind::Str, 0},        {"datetime", DtypeKind::Timestamp, 0},
      {"timestamp", DtypeKind::Timestamp, 0}, {"uuid", DtypeKind::Uuid, 0},
      {"int8", DtypeKind::SmallInt, 0},     {"int16", DtypeKind::SmallInt, 1},
      {"int32", DtypeKind::SmallInt, 2},    {"float32", DtypeKind::Float32, 0},
  };
  // The names are compared exactly, so case and surrounding spaces matter: "Int" and " int" fall
  // through to the decimal form and are refused there.
  for (const Name& name : kNames) {
    if (text == name.text) return DtypeWord::make(name.kind, nullable, name.width);
  }
  constexpr std::string_view kOpen = "decimal(";
  // The length test keeps the subtraction below from wrapping. "decimal()" passes it with nothing
  // inside and is then refused for lack of a comma.
  if (!text.starts_with(kOpen) || !text.ends_with(")") || text.size() < kOpen.size() + 1) {
    return std::nullopt;
  }
  const std::string_view inside = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
  // The split is at the first comma. A further one stays in the scale's half, so "decimal(5,2,1)"
  // fails on the non-digit in "2,1".
  const std::size_t comma = inside.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto precision = byte_parameter(inside.substr(0, comma));
  const auto scale = byte_parameter(inside.substr(comma + 1));
  if (!precision || !scale || *precision < 1 || *precision > 38 || *scale > *precision) {
    return std::nullopt;
  }
  return DtypeWord::make(DtypeKind::Decimal, nullable, *precision, *scale);
}

// Checks three properties: the same answer as the reference, refusals included; a message for a
// refused text; and, for an accepted one, a display name that parses back to the same type.
void check_dtype(std::string_view text) {
  const auto parsed = parse_dtype(text);
  require(parsed == reference_dtype(text), "parse_dtype agrees with the reference",
          text);
  if (!parsed) {
    require(!dtype_refusal_message(text, "column").empty(), "a refused dtype has a message");
    return;
  }
  // The display name parses back to the same type (without the null flag).
  const auto again = parse_dtype(dtype_display_name(*parsed));
  require(again && again->kind() == parsed->kind() && again->width() == parsed->width() &&
              again->scale() == parsed->scale(),
          "a dtype's display name parses back to it", dtype_display_name(*parsed));
}

// ---- timestamps ----

std::optional<std::int64_t> zone_offset_minutes(std::string_view zone) {
  // No zone at all counts as UTC, the same as an explicit Z.
  if (zone.empty() || zone == "Z" || zone == "z") return 0;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  const int sign = zone[0] == '-' ? -1 : 1;
  // Hours start at -1 so that a length or shape none of the branches takes, such as "+5", is
  // refused by the range check. Minutes start at 0 because "+05" leaves them out. "-0530" and
  // "-05:30" both give -330.
  int hours = -1, minutes = 0;
  if (zone.size() == 3) {
    hours = number_at(zone, 1, 2);
  } else if (zone.size() == 5) {
    hours = number_at(zone, 1, 2);
    minutes = number_at(zone, 3, 2);
  } else if (zone.size() == 6 && zone[3] == ':') {
    hours = number_at(zone, 1, 2);
    minutes = number_at(zone, 4, 2);
  }
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return std::nullopt;
  return sign * (hours * 60 + minutes);
}

// Reads fields at fixed positions and returns microseconds since 1970 in UTC, taking the zone's
// offset away from the written time. "1970-01-02T00:00+01:00" is 86400 - 3600 = 82800 seconds, so
// 82800000000.
std::optional<std::int64_t> reference_timestamp(std::string_view text) {
  using namespace std::chrono;
  const int y = number_at(text, 0, 4), m = number_at(text, 5, 2), d = number_at(text, 8, 2);
  // The day must be tested before `text[4]` and `text[7]`: a day that was read proves there are
  // ten characters.
  if (y < 0 || m < 0 || d < 0 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const year_month_day date{year{y}, month{static_cast<unsigned>(m)},
                            day{static_cast<unsigned>(d)}};
  // Catches what the digit checks let through, such as month 13 or 29 February outside a leap
  // year.
  if (!date.ok()) return std::nullopt;
  std::int64_t seconds = 0, micros = 0;
  std::size_t at = 10;
  // After a separator the hour and minute are required. Without one, everything from position 10
  // on is taken as the zone, so "2024-01-01Z" is accepted.
  if (at < text.size() && (text[at] == ' ' || text[at] == 't' || text[at] == 'T')) {
    const int hour = number_at(text, 11, 2), minute = number_at(text, 14, 2);
    if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || text[13] != ':') {
      return std::nullopt;
    }
    seconds = hour * 3600 + minute * 60;
    at = 16;
    // A colon without two digits after it is not consumed. It is left for the zone reader, which
    // refuses it.
    if (at < text.size() && text[at] == ':' && number_at(text, 17, 2) >= 0) {
      const int second = number_at(text, 17, 2);
      if (second > 60) return std::nullopt;
      // A leap second is folded into second 59 and keeps its fraction, so ":60.5" counts as 59.5
      // seconds.
      seconds += second == 60 ? 59 : second;
      at = 19;
      if (at + 1 < text.size() && text[at] == '.' && digit(text[at + 1])) {
        ++at;
        // The first fraction digit is worth 100000 microseconds and each later one a tenth of
        // that: ".25" gives 200000 + 50000. From the seventh digit on the scale is 0, so further
        // digits are consumed but cut off, not rounded.
        std::int64_t scale = 100000;
        while (at < text.size() && digit(text[at])) {
          micros += (text[at] - '0') * scale;
          scale /= 10;
          ++at;
        }
      }
    }
  }
  const auto zone = zone_offset_minutes(text.substr(at));
  if (!zone) return std::nullopt;
  // The day count is negative before 1970 while seconds and micros still count forwards:
  // 1969-12-31T23:59:59.5 is (-86400 + 86399) seconds plus 500000, which is -500000.
  const std::int64_t days = sys_days(date).time_since_epoch().count();
  return (days * 86400 + seconds - *zone * 60) * 1'000'000 + micros;
}

void check_timestamp(std::string_view text) {
  const auto parsed = parse_timestamp(text);
  const auto expected = reference_timestamp(text);
  // Two empty optionals are equal too, so a text both sides refuse passes, and one that only one
  // side accepts fails.
  if (parsed == expected) return;
  fail("parse_timestamp agrees with the reference",
       std::string(text) + ": " + (parsed ? std::to_string(*parsed) : "none") + " vs " +
           (expected ? std::to_string(*expected) : "none"));
}

// ---- UUIDs ----

int hex_value(char c) {
  if (digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 16>> reference_uuid(std::string_view text) {
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < 36; ++i) {
      const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // The comparison works both ways: a hyphen missing from its place and a hyphen anywhere else
      // are both refused.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t i = 0; i < 16; ++i) {
    // Both accepted shapes leave 32 characters here, so the highest index is 31. The high digit
    // comes first: "fF" is 15 * 16 + 15 = 255.
    const int high = hex_value(digits[2 * i]), low = hex_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

void check_uuid(std::string_view text) {
  require(parse_uuid(text) == reference_uuid(text), "parse_uuid agrees with the reference",
          text);
}

// ---- decimals ----

// Reads `text` as sign, digits, optional fraction, optional exponent, and scales it by
// 10^scale with string arithmetic.
std::optional<__int128> reference_decimal(std::string_view text, unsigned precision,
                                          unsigned scale) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) negative = text[at++] == '-';
  std::string digits;
  std::int64_t exponent = 0;
  while (at < text.size() && digit(text[at])) digits += text[at++];
  // As the value model reads numbers, either side of the point may be empty ("29." is 29,
  // ".5" is 0.5), but not both.
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction_start = ++at;
    while (at < text.size() && digit(text[at])) digits += text[at++];
    // Each fraction digit lowers the exponent by one, so the digits can be treated as an integer:
    // "12.50" becomes 1250 with exponent -2.
    exponent -= static_cast<std::int64_t>(at - fraction_start);
  }
  if (digits.empty()) return std::nullopt;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    bool exponent_negative = false;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
      exponent_negative = text[at++] == '-';
    }
    const std::size_t exponent_start = at;
    std::int64_t written = 0;
    while (at < text.size() && digit(text[at])) {
      // The cap leaves ample room in 64 bits for the next multiplication by ten, however many
      // exponent digits are written.
      written = std::min<std::int64_t>(written * 10 + (text[at++] - '0'), 1'000'000'000'000);
    }
    if (at == exponent_start) return std::nullopt;
    exponent += exponent_negative ? -written : written;
  }
  if (at != text.size()) return std::nullopt;
  // With nothing but zeros the search returns `npos`, and the minimum turns that into erasing the
  // whole string. Zero then fits every precision and scale, whatever its exponent or sign.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  if (digits.empty()) return __int128{0};
  // Moving trailing zeros into the exponent makes the last digit non-zero, which the shift test
  // below relies on. The loop ends because the first digit is non-zero as well.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  const std::int64_t shift = exponent + scale;
  if (shift < 0) return std::nullopt;  // a non-zero digit would be cut off
  // Counts the digits of the scaled integer. For decimal(3,2), 1.5 is "15" with shift 1, three
  // digits, giving 150; 10.5 would need four and is refused. With at most 38 digits the value fits
  // in `__int128`.
  if (static_cast<std::int64_t>(digits.size()) + shift > precision) return std::nullopt;
  __int128 value = 0;
  for (const char c : digits) value = value * 10 + (c - '0');
  for (std::int64_t i = 0; i < shift; ++i) value *= 10;
  return negative ? -value : value;
}

void check_decimal(std::string_view text, unsigned precision, unsigned scale) {
  const Number number = classify_number(text);
  const auto scaled = scale_decimal(number, precision, scale);
  // The reference starts from the classified number rather than the raw text, so the comparison
  // covers the scaling and not how the text was classified.
  const std::string written =
      number.kind == Number::Kind::Integer ? std::to_string(number.integer) : number.text;
  const auto expected = reference_decimal(written, precision, scale);
  if (scaled != expected) {
    fail("scale_decimal agrees with the reference",
         std::string(text) + " as decimal(" + std::to_string(precision) + "," +
             std::to_string(scale) + "): " + (scaled ? int128_text(*scaled) : "none") + " vs " +
             (expected ? int128_text(*expected) : "none"));
  }
  // decimal(38,0) has room for any integer of up to 38 digits, whatever precision and scale the
  // input chose.
  if (scaled) {
    // The text of an unscaled value reads back as the same integer.
    require(scale_decimal(classify_number(int128_text(*scaled)), 38, 0) == scaled,
            "int128_text reads back", int128_text(*scaled));
  }
}

}  // namespace
}  // namespace jolvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The three leading bytes are skipped for every parser, so the text starts at the same place
  // whichever one is chosen.
  if (size < 3) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 3, size - 3);
  switch (data[0] % 4) {
    case 0: jolvan::fuzz::check_dtype(text); break;
    case 1: jolvan::fuzz::check_timestamp(text); break;
    case 2: jolvan::fuzz::check_uuid(text); break;
    default: {
      // The remainders map any byte into range: 40 gives 40 % 38 + 1 = 3 as precision, and a
      // following 7 gives 7 % 4 = 3 as scale.
      const unsigned precision = 1 + data[1] % 38;
      jolvan::fuzz::check_decimal(text, precision, data[2] % (precision + 1));
    }
  }
  return 0;
}
