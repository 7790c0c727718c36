/*
 * Turns a finished profile into a Description, path by path in the profile's order, leaving the
 * distinct count unset where the set overflowed.
 */
#include "profile/description.h"

#include <algorithm>

#include "values/value.h"

namespace jolvan {
namespace {

std::vector<std::pair<std::string_view, std::uint64_t>> ordered_types(const PathStats& stats) {
  std::vector<std::pair<std::string_view, std::uint64_t>> types;
  for (std::size_t code = 0; code < stats.type_counts.size(); ++code) {
    if (stats.type_counts[code] == 0) continue;
    types.emplace_back(json_type_name(static_cast<JsonType>(code)), stats.type_counts[code]);
  }
  // Type names differ, so the tie-break gives one fixed order: number 2, object 2, string 5
  // becomes string, number, object.
  std::sort(types.begin(), types.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  return types;
}

}  // namespace

Description make_description(StructuralProfile& profile, std::uint64_t bytes_scanned) {
  Description description;
  description.max_depth = profile.max_depth();
  description.bytes_scanned = bytes_scanned;
  description.paths.reserve(profile.paths().size());
  for (std::size_t i = 0; i < profile.paths().size(); ++i) {
    // Moving avoids copying the hash set, which is freed at the end of each turn.
    PathStats stats = std::move(profile.stats(i));
    DescribedPath& entry = description.paths.emplace_back();
    entry.path = profile.paths()[i];
    entry.count = stats.count;
    entry.types = ordered_types(stats);
    if (!stats.overflowed) entry.distinct = stats.distinct.size();
  }
  return description;
}

}  // namespace jolvan
