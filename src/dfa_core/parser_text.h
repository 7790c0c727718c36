// Character-level helpers for query text: trimming Unicode white space.
#pragma once

#include <string_view>

namespace jolvan {

// `text` without its leading and trailing characters of the Unicode White_Space property.
std::string_view trim_white_space(std::string_view text);

}  // namespace jolvan
