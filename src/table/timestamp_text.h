// Reading date-time texts (a subset of ISO-8601) into microseconds since the Unix epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace jolvan {

// "YYYY-MM-DD", optionally followed by a time ("T", "t" or " ", then HH:MM, optional :SS with
// 60 read as 59, optional fraction of which the first six digits count) and a zone ("Z"/"z",
// or +HH, +HHMM, +HH:MM and the same with "-"). Without a zone the time is UTC. Nothing when
// the text does not have that form or the result does not fit in 64 bits.
std::optional<std::int64_t> parse_timestamp(std::string_view text);

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

}  // namespace jolvan
