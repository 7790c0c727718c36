/*
 * Walks one offset through the held bytes, lending a slice per call; once it reaches the end,
 * further calls return an empty slice.
 */
#include "source/bytes_source.h"

#include <algorithm>
#include <utility>

#include "source/reader_sizes.h"

namespace jolvan {

BytesSource::BytesSource(SharedBytes data) : data_(std::move(data)) {}

std::expected<std::span<const std::uint8_t>, IoError> BytesSource::next() {
  const std::size_t length = std::min(kBytesSliceSize, data_.bytes.size() - offset_);
  const auto slice = data_.bytes.subspan(offset_, length);
  offset_ += length;
  return slice;
}

}  // namespace jolvan
