// The printed form of a Description: a header line, then a table of the first 40 paths with
// their counts, distinct counts and types.
#pragma once

#include <string>

#include "profile/description.h"

namespace jolvan {

// Rows shown before the table points at paths() for the rest.
inline constexpr std::size_t kDescriptionShownRows = 40;

std::string description_text(const Description& description);

}  // namespace jolvan
