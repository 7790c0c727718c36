// The quoted form in which messages show user text: double quotes, `"` and `\` escaped,
// \n \r \t \0 for those controls, \u{hex} for every other control or non-printable character.
#pragma once

#include <string>
#include <string_view>

namespace jolvan {

// `text` is UTF-8; invalid sequences are shown as U+FFFD.
std::string quoted(std::string_view text);

}  // namespace jolvan
