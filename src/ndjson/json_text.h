// Compact JSON text of values: strings escaped minimally (only quotes, backslashes and control
// bytes), numbers exactly as the source spelled them, no whitespace anywhere.
#pragma once

#include <string>
#include <string_view>

#include "values/value.h"

namespace jolvan {

// Appends `text` (UTF-8 bytes) as a JSON string: `"` and `\` escaped by a backslash, the
// control bytes with a short escape as `\b \t \n \f \r`, the others as `\u00xx`; every other
// byte (slash, 0x7F and non-ASCII included) as it is.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` compactly: integers in decimal, other numbers as their kept literal, strings
// by append_json_string, members in stored order (duplicates kept).
void append_json_value(std::string& out, const Value& value);

}  // namespace jolvan
