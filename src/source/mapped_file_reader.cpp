#include "source/mapped_file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "source/os_error.h"

namespace jolvan {

MappedFileReader::MappedFileReader(MappedFile file, std::size_t buffer_size)
    : file_(std::move(file)), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {}

std::expected<std::span<const std::uint8_t>, IoError> MappedFileReader::fail(IoError error) {
  pending_error_ = std::move(error);
  return std::unexpected(*pending_error_);
}

std::expected<std::span<const std::uint8_t>, IoError> MappedFileReader::next() {
  if (pending_error_) return std::unexpected(*pending_error_);
  // The scan read zeros in the last window, though nobody asked lost_lent_bytes(). (A cut
  // after the window was scanned is no loss: read() would have had its bytes too.)
  if (!growth_ && lent_end_ > lent_begin_ && file_.pages_lost_before(lent_end_)) {
    return fail(file_.lost(lent_begin_, lent_end_).value_or(file_became_shorter()));
  }
  if (growth_) return growth_->next();
  if (at_end_) return std::span<const std::uint8_t>{};
  file_.release(lent_begin_, lent_end_);  // the last window is no longer lent
  if (lent_end_ >= file_.size()) return next_past_mapping();
  auto window = file_.lend(lent_end_, buffer_size_);
  if (!window) return fail(IoError{IoError::Kind::Os, os_error_text(window.error())});
  if (window->empty()) {
    at_end_ = true;  // the file was cut before this window: it ends here, as under read()
    lent_begin_ = lent_end_;
    return *window;
  }
  lent_begin_ = lent_end_;
  lent_end_ += window->size();
  return *window;
}

std::expected<std::span<const std::uint8_t>, IoError> MappedFileReader::next_past_mapping() {
  lent_begin_ = lent_end_;
  struct stat status {};
  if (fstat(file_.descriptor(), &status) != 0) {
    return fail(IoError{IoError::Kind::Os, os_error_text(errno)});
  }
  if (static_cast<std::uint64_t>(status.st_size) <= file_.size()) {
    at_end_ = true;
    return std::span<const std::uint8_t>{};
  }
  // The file grew: read on from the end of the mapping, on a descriptor of its own.
  const int copy = fcntl(file_.descriptor(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(IoError{IoError::Kind::Os, os_error_text(errno)});
  UniqueFd tail(copy);
  if (lseek(tail.get(), static_cast<off_t>(file_.size()), SEEK_SET) < 0) {
    return fail(IoError{IoError::Kind::Os, os_error_text(errno)});
  }
  growth_ = std::make_unique<RawFileReader>(std::move(tail), buffer_size_, file_.size());
  return growth_->next();
}

bool MappedFileReader::exhausted() const {
  if (pending_error_) return false;
  if (growth_) return growth_->exhausted();
  if (at_end_) return true;
  struct stat status {};
  return fstat(file_.descriptor(), &status) == 0 &&
         lent_end_ >= static_cast<std::uint64_t>(status.st_size);
}

std::optional<IoError> MappedFileReader::lost_lent_bytes() {
  if (pending_error_) return pending_error_;
  if (growth_) return std::nullopt;
  pending_error_ = file_.lost(lent_begin_, lent_end_);
  return pending_error_;
}

}  // namespace jolvan
