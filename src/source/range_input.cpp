/*
 * Gives a parallel scan the bytes at any offset of an uncompressed source, through three
 * implementations of one interface. The file factory tries a mapping first and falls back to
 * pread, and both factories return null for a source that needs decoding. Each read clips the
 * request to the size known to the input, and an offset at or past that size gives an empty view,
 * not an error. The pread variant fills the caller's scratch, while the other two lend views of
 * bytes they hold and leave scratch untouched.
 */
#include "source/range_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "source/mapped_file.h"
#include "source/os_error.h"
#include "source/reader_sizes.h"

namespace jolvan {
namespace {

// Reads with pread, which takes the offset as an argument and leaves the descriptor's file
// position alone, so threads can share one descriptor as long as each brings its own scratch.
class FileRangeInput final : public RangeInput {
 public:
  FileRangeInput(UniqueFd file, std::uint64_t size, std::size_t buffer_size)
      : file_(std::move(file)), size_(size), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {}

  std::uint64_t size() const override { return size_; }
  std::size_t serial_buffer_size() const override { return buffer_size_; }

  std::expected<std::span<const std::uint8_t>, IoError> read(
      std::uint64_t offset, std::size_t length,
      std::vector<std::uint8_t>& scratch) const override {
    if (offset >= size_) return std::span<const std::uint8_t>{};
    // The minimum is taken in 64 bits before narrowing. With a size of 100, offset 90 and length
    // 64, it leaves 10 bytes to read.
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
    // Scratch grows but does not shrink, so it may be longer than this read; the returned view is
    // therefore cut to `length`.
    if (scratch.size() < length) scratch.resize(length);
    std::size_t filled = 0;
    while (filled < length) {
      // pread may return fewer bytes than asked for, so each turn continues after the bytes
      // already filled.
      const ssize_t got = ::pread(file_.get(), scratch.data() + filled, length - filled,
                                  static_cast<off_t>(offset + filled));
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoError{IoError::Kind::Os, os_error_text(errno)});
      }
      // The request was clipped to the size at opening, so end of file here means that the file
      // has shrunk since.
      if (got == 0) return std::unexpected(file_became_shorter());
      filled += static_cast<std::size_t>(got);
    }
    return std::span<const std::uint8_t>(scratch.data(), length);
  }

 private:
  UniqueFd file_;
  std::uint64_t size_;
  std::size_t buffer_size_;
};

// A plain file lent in place from its mapping: each view is read in just before it is lent,
// and fails like pread when the file no longer holds all of it.
class MappedFileRangeInput final : public RangeInput {
 public:
  MappedFileRangeInput(MappedFile file, std::size_t buffer_size)
      : file_(std::move(file)), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {}

  std::uint64_t size() const override { return file_.size(); }
  std::size_t serial_buffer_size() const override { return buffer_size_; }

  std::expected<std::span<const std::uint8_t>, IoError> read(
      std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>&) const override {
    if (offset >= file_.size()) return std::span<const std::uint8_t>{};
    length = static_cast<std::size_t>(std::min<std::uint64_t>(length, file_.size() - offset));
    auto view = file_.lend(offset, length);
    if (!view) return std::unexpected(IoError{IoError::Kind::Os, os_error_text(view.error())});
    // lend() shortens a view when the file was cut; a short view becomes an error here so that
    // missing bytes are not mistaken for the input's end.
    if (view->size() < length) return std::unexpected(file_became_shorter());
    return *view;
  }

  std::optional<IoError> lost_bytes(std::span<const std::uint8_t> view) const override {
    // offset_of() needs a view that lies in the mapping, so others are turned away first.
    if (view.empty() || !file_.holds(view)) return std::nullopt;
    const std::uint64_t offset = file_.offset_of(view);
    return file_.lost(offset, offset + view.size());
  }

  void done_with(std::uint64_t offset, std::uint64_t end) const override {
    file_.release(offset, end);
  }

  void done_around(std::uint64_t offset, std::uint64_t end) const override {
    file_.release_around(offset, end);
  }

 private:
  MappedFile file_;
  std::size_t buffer_size_;
};

class BytesRangeInput final : public RangeInput {
 public:
  explicit BytesRangeInput(SharedBytes bytes) : bytes_(std::move(bytes)) {}

  std::uint64_t size() const override { return bytes_.bytes.size(); }
  std::size_t serial_buffer_size() const override { return kBytesSliceSize; }

  std::expected<std::span<const std::uint8_t>, IoError> read(
      std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>&) const override {
    if (offset >= bytes_.bytes.size()) return std::span<const std::uint8_t>{};
    const auto start = static_cast<std::size_t>(offset);
    // Subtracting `start` from the size, instead of adding `length` to it, cannot overflow for a
    // huge length.
    return bytes_.bytes.subspan(start, std::min(length, bytes_.bytes.size() - start));
  }

 private:
  SharedBytes bytes_;
};

}  // namespace

std::unique_ptr<RangeInput> open_file_range_input(const std::string& path,
                                                  Compression override_compression,
                                                  std::size_t buffer_size) {
  if (file_decoding(path, override_compression) != Decoding::Raw) return nullptr;
  auto file = open_read_only(path);
  if (!file) return nullptr;
  struct stat status {};
  if (fstat(file->get(), &status) != 0 || !S_ISREG(status.st_mode)) return nullptr;
  // map() takes the descriptor over only on success, so `*file` is still open for the pread
  // fallback below.
  if (auto mapped = MappedFile::map(*file, MappedFile::Access::Ranges)) {
    return std::make_unique<MappedFileRangeInput>(std::move(*mapped), buffer_size);
  }
  // Not mapped (an empty file, or see source/mapped_file.h): read with pread.
  return std::make_unique<FileRangeInput>(std::move(*file),
                                          static_cast<std::uint64_t>(status.st_size), buffer_size);
}

std::unique_ptr<RangeInput> bytes_range_input(SharedBytes bytes, Compression override_compression) {
  if (stream_decoding(override_compression) != Decoding::Raw) return nullptr;
  return std::make_unique<BytesRangeInput>(std::move(bytes));
}

}  // namespace jolvan
