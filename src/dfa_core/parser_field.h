// Field names of path queries: quoted names lose their quotes and escapes, and names that no
// document key could ever match are refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "dfa_core/parser.h"

namespace jolvan {

// The member name a `field` node's text stands for (UTF-8). Fails with UnpairedSurrogate for
// a lone \u surrogate escape, and with UnmatchableFieldName for a name holding a double
// quote, a backslash or a control character.
std::expected<std::string, QueryParseError> field_name(std::string_view field_text);

}  // namespace jolvan
