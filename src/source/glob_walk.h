// Walks the file system for a compiled glob pattern and lists the matching paths: depth first,
// the entries of each directory in ascending byte order, so the paths come out in
// lexicographic order component by component. Entries whose names begin with "." are never
// matched by a component holding glob characters (nor entered by `**`); a literal component
// is looked up directly and may name them. `**` does not pass through symbolic links to
// directories, so links cannot make a walk endless.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "source/glob_pattern.h"

namespace jolvan {

struct GlobWalkError {
  std::string directory;  // the directory that could not be read, "." for the current one
  std::string io_error;   // the system's error text with its number

  // "attempting to read `{}` resulted in an error: {}"
  std::string message() const;
  bool operator==(const GlobWalkError&) const = default;
};

// The matching paths (relative patterns give paths relative to the current directory). A
// path may name a directory or a broken link; the caller decides what to keep.
std::expected<std::vector<std::string>, GlobWalkError> glob_paths(const GlobPattern& pattern);

}  // namespace jolvan
