/*
 * Parses a date-time text at fixed character positions: the date first, then the optional time,
 * then whatever is left as the zone. A position moves forward only past the parts recognised, so
 * stray trailing characters reach the zone reader and are refused there. The date becomes a day
 * count, to which the time of day is added and from which the zone offset is taken.
 */
#include "table/timestamp_text.h"

#include <cstddef>

namespace jolvan {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number written by `count` digits at `at`; nothing if any of them is not a digit.
std::optional<int> digits_at(std::string_view text, std::size_t at, std::size_t count) {
  // A text that ends too early gives nothing, so callers may ask for positions beyond its end.
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int month_length(int year, int month) {
  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kLengths[month - 1];
}

// The zone, which takes the whole rest of the text: its offset east of UTC in minutes.
std::optional<int> zone_minutes(std::string_view zone) {
  if (zone.empty()) return 0;
  if (zone == "Z" || zone == "z") return 0;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  const int sign = zone[0] == '-' ? -1 : 1;
  zone.remove_prefix(1);
  const auto hours = digits_at(zone, 0, 2);
  if (!hours || *hours > 23) return std::nullopt;
  int minutes = 0;
  if (zone.size() == 2) {
    minutes = 0;
  } else if (zone.size() == 4) {
    const auto m = digits_at(zone, 2, 2);
    if (!m) return std::nullopt;
    minutes = *m;
  } else if (zone.size() == 5 && zone[2] == ':') {
    const auto m = digits_at(zone, 3, 2);
    if (!m) return std::nullopt;
    minutes = *m;
  } else {
    return std::nullopt;
  }
  if (minutes > 59) return std::nullopt;
  // The sign covers hours and minutes together: "-0830" gives -(8 * 60 + 30) = -510.
  return sign * (*hours * 60 + minutes);
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, so a leap day falls at the end of its year and shifts no later
  // month. January and February belong to the year before.
  year -= month <= 2 ? 1 : 0;
  // Rounds down for negative years too: January of year 0 becomes year -1, which is era -1 and
  // year 399 of it.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era is 400 years, or 146097 days. For 1970-01-01 the year is 1969, era 4, year of era 369,
  // day of year 306 and day of era 135080; 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  const auto year = digits_at(text, 0, 4);
  const auto month = digits_at(text, 5, 2);
  const auto day = digits_at(text, 8, 2);
  // The day was read from positions 8 and 9, so by the time the separators are looked at the text
  // has at least ten characters.
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > month_length(*year, *month)) {
    return std::nullopt;
  }
  std::int64_t seconds_of_day = 0;
  std::int64_t micros = 0;
  std::size_t at = 10;
  if (at < text.size() && (text[at] == ' ' || text[at] == 't' || text[at] == 'T')) {
    const auto hour = digits_at(text, 11, 2);
    const auto minute = digits_at(text, 14, 2);
    if (!hour || !minute || text.size() < 14 || text[13] != ':' || *hour > 23 || *minute > 59) {
      return std::nullopt;
    }
    int second = 0;
    at = 16;
    if (at < text.size() && text[at] == ':') {
      const auto s = digits_at(text, 17, 2);
      if (!s || *s > 60) return std::nullopt;
      second = *s == 60 ? 59 : *s;
      at = 19;
      if (at < text.size() && text[at] == '.') {
        ++at;
        const std::size_t first = at;
        std::int64_t scale = 100000;
        while (at < text.size() && is_digit(text[at])) {
          // Digits past the sixth are consumed but dropped, so the fraction is cut off, not
          // rounded: ".25" adds 200000 + 50000.
          if (at - first < 6) {
            micros += (text[at] - '0') * scale;
            scale /= 10;
          }
          ++at;
        }
        if (at == first) return std::nullopt;
      }
    }
    seconds_of_day = *hour * 3600 + *minute * 60 + second;
  }
  const auto zone = zone_minutes(text.substr(at));
  if (!zone) return std::nullopt;
  // Years 0000 to 9999 stay far inside the 64-bit range of microseconds.
  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month),
                                            static_cast<unsigned>(*day));
  // An offset east of UTC is ahead of it and so is subtracted: 1970-01-01T02:00+02:00 gives 7200 -
  // 120 * 60 = 0.
  const std::int64_t seconds = days * 86400 + seconds_of_day - std::int64_t{*zone} * 60;
  return seconds * 1'000'000 + micros;
}

}  // namespace jolvan
