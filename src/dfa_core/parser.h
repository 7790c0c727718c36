// Parses one path-query text into a query tree, or into the error that explains why not.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "dfa_core/query.h"

namespace jolvan {

struct QueryParseError {
  enum class Kind : std::uint8_t {
    UnexpectedToken,       // payload: the text (grammar report, regex message, ...)
    UnexpectedEnd,         // no payload; never produced by the parser
    UnmatchableFieldName,  // payload: the decoded field name
    UnpairedSurrogate,     // payload: the quoted field's inner text, undecoded
    IndexTooLarge,         // payload: the digits as written
  };
  Kind kind;
  std::string payload;

  bool operator==(const QueryParseError&) const = default;

  // The error's display text, as users see it.
  std::string display() const;
};

// Pure: no state survives a call; safe to call from any number of threads at once.
std::expected<Query, QueryParseError> parse_query(std::string_view text);

}  // namespace jolvan
