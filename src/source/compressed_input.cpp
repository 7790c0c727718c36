#include "source/compressed_input.h"

#include <algorithm>
#include <utility>

#include "source/os_error.h"

namespace jolvan {

FileInput::FileInput(UniqueFd file, std::size_t chunk_size)
    : file_(std::move(file)), chunk_size_(std::max<std::size_t>(chunk_size, 1)) {
  chunk_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size_);
}

std::expected<std::span<const std::uint8_t>, IoError> FileInput::pull() {
  const auto got = read_some(file_.get(), {chunk_.get(), chunk_size_});
  if (!got) return std::unexpected(IoError{IoError::Kind::Os, os_error_text(got.error())});
  return std::span<const std::uint8_t>(chunk_.get(), *got);
}

BytesInput::BytesInput(SharedBytes data, std::size_t window_size)
    : data_(std::move(data)), window_size_(std::max<std::size_t>(window_size, 1)) {}

std::expected<std::span<const std::uint8_t>, IoError> BytesInput::pull() {
  const std::size_t length = std::min(window_size_, data_.bytes.size() - offset_);
  const auto window = data_.bytes.subspan(offset_, length);
  offset_ += length;
  return window;
}

}  // namespace jolvan
