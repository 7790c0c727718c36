#include "source/path_expansion.h"

#include <fmt/format.h>

#include "source/glob_pattern.h"
#include "source/glob_walk.h"
#include "text/quoted.h"

namespace jolvan {
namespace {

// Adds the file at `path` unless an equal canonical path was added before.
void add_file(const std::string& path, SeenFiles& seen, std::vector<std::string>& added) {
  const std::string canonical = canonical_path(path);
  if (!seen.add(canonical)) return;
  added.push_back(canonical);
}

}  // namespace

bool has_glob_characters(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

std::expected<std::vector<std::string>, std::string> expand_path_or_glob(std::string_view text,
                                                                         SeenFiles& seen) {
  std::vector<std::string> added;
  if (!has_glob_characters(text)) {
    const std::string path(text);
    // The system would read a name with a NUL byte as ending there: such a name is no file.
    if (path.find('\0') != std::string::npos || !is_regular_file(path)) {
      return std::unexpected(fmt::format("not a readable file: {}", quoted(text)));
    }
    add_file(path, seen, added);
    return added;
  }

  const auto pattern = GlobPattern::compile(text);
  if (!pattern) {
    return std::unexpected(
        fmt::format("invalid glob {}: {}", quoted(text), pattern.error().message()));
  }
  const auto matches = glob_paths(*pattern);
  if (!matches) {
    return std::unexpected(
        fmt::format("error resolving glob {}: {}", quoted(text), matches.error().message()));
  }
  // Directories and broken links among the matches are passed over without a word.
  for (const std::string& match : *matches) {
    if (is_regular_file(match)) add_file(match, seen, added);
  }
  return added;
}

}  // namespace jolvan
