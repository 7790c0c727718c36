/*
 * Feeds compressed bytes to a decoder, either read from a descriptor into one reused buffer or
 * lent straight from memory. Both inputs keep a position that pull advances and rewind resets, and
 * both show the end as an empty span.
 */
#include "source/compressed_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "source/os_error.h"

namespace jolvan {

// At least one byte, because a zero-length read would return 0 and pass for the end of the input.
FileInput::FileInput(UniqueFd file, std::size_t chunk_size)
    : file_(std::move(file)), chunk_size_(std::max<std::size_t>(chunk_size, 1)) {
  chunk_ = std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size_);
  // Only a regular file reads the same bytes again after a seek.
  struct stat status {};
  if (::fstat(file_.get(), &status) == 0 && S_ISREG(status.st_mode)) {
    // The descriptor may already be partway through the file, so rewind counts from here; a failed
    // lseek gives -1, which turns rewinding off.
    start_ = ::lseek(file_.get(), 0, SEEK_CUR);
  }
}

bool FileInput::rewind(std::uint64_t offset) {
  if (start_ < 0) return false;
  return ::lseek(file_.get(), start_ + static_cast<off_t>(offset), SEEK_SET) >= 0;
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

bool BytesInput::rewind(std::uint64_t offset) {
  // An offset equal to the size is accepted and makes the next pull empty.
  if (offset > data_.bytes.size()) return false;
  offset_ = static_cast<std::size_t>(offset);
  return true;
}

}  // namespace jolvan
