// A finished structural profile as callers read it: per path, in first-seen order, the value
// count, the JSON types by count and the distinct scalar count (nothing past the cap).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile/structural_profile.h"

namespace jolvan {

struct DescribedPath {
  std::string path;
  std::uint64_t count = 0;
  // (type name, count), largest count first; equal counts by name in byte order.
  std::vector<std::pair<std::string_view, std::uint64_t>> types;
  // Distinct scalar texts seen; nothing when they passed the cap.
  std::optional<std::uint64_t> distinct;
};

struct Description {
  std::vector<DescribedPath> paths;
  std::uint64_t max_depth = 0;
  std::uint64_t bytes_scanned = 0;
};

// Takes the per-path stats out of `profile` (leaving them empty) into a Description.
Description make_description(StructuralProfile& profile, std::uint64_t bytes_scanned);

}  // namespace jolvan
