// Expands one path-or-glob source text into the canonical paths of the files it names: a
// plain path must name a regular file; a glob adds its regular-file matches in walk order.
// Files already added during the same expansion are skipped.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "source/canonical_path.h"

namespace jolvan {

// A text is a glob when it holds `*`, `?` or `[`.
bool has_glob_characters(std::string_view text);

// The canonical paths of the files added by `text`, in order, as the file system's bytes (a
// name that is not valid UTF-8 stays openable; labels repair it for display); each is also
// recorded in `seen`. The error is the message
// shown to users ("not a readable file: ...", "invalid glob ...: ...", "error resolving glob
// ...: ...").
std::expected<std::vector<std::string>, std::string> expand_path_or_glob(std::string_view text,
                                                                         SeenFiles& seen);

}  // namespace jolvan
