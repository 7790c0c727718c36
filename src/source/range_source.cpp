/*
 * Derives each range from neighbouring start offsets and releases the bytes around finished cuts.
 */
#include "source/range_source.h"

namespace jolvan {

std::optional<ByteRange> PlannedRanges::range(std::size_t index) {
  if (index >= starts_.size()) return std::nullopt;
  const std::uint64_t end = index + 1 < starts_.size() ? starts_[index + 1] : input_.size();
  return ByteRange{starts_[index], end};
}

void PlannedRanges::release_before(std::size_t index) {
  // Below 2, no cut has both its ranges merged yet; index 2 releases around starts_[1].
  if (index < 2 || index > starts_.size()) return;
  const std::uint64_t cut = starts_[index - 1];
  input_.done_around(cut, cut + 1);
}

}  // namespace jolvan
