/*
 * Fills one reusable buffer per call by repeating short reads, and remembers the end of input and
 * the first failure so that later calls answer from that state instead of reading again.
 */
#include "source/raw_file_reader.h"

#include <algorithm>
#include <utility>

#include <sys/stat.h>

#include "source/os_error.h"

namespace jolvan {

// A requested size of 0 becomes 1, because an empty view from next() means the end of input.
RawFileReader::RawFileReader(UniqueFd file, std::size_t buffer_size, std::uint64_t already_read)
    : file_(std::move(file)),
      buffer_size_(std::max<std::size_t>(buffer_size, 1)),
      bytes_read_(already_read) {
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size_);
}

std::expected<std::span<const std::uint8_t>, IoError> RawFileReader::next() {
  if (pending_error_) return std::unexpected(*pending_error_);
  std::size_t filled = 0;
  while (!at_end_ && filled < buffer_size_) {
    const auto got = read_some(file_.get(), {buffer_.get() + filled, buffer_size_ - filled});
    if (!got) {
      pending_error_ = IoError{IoError::Kind::Os, os_error_text(got.error())};
      // Bytes read before the failure are still handed out; the error comes next.
      if (filled == 0) return std::unexpected(*pending_error_);
      break;
    }
    if (*got == 0) at_end_ = true;
    filled += *got;
  }
  bytes_read_ += filled;
  return std::span<const std::uint8_t>(buffer_.get(), filled);
}

bool RawFileReader::exhausted() const {
  // The next call would report the error, not the end.
  if (pending_error_) return false;
  if (at_end_) return true;
  struct stat status {};
  // A count past st_size, left by a file that shrank, also counts as exhausted.
  return fstat(file_.get(), &status) == 0 && S_ISREG(status.st_mode) &&
         bytes_read_ >= static_cast<std::uint64_t>(status.st_size);
}

}  // namespace jolvan
