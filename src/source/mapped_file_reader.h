// A SourceReader over a plain file's mapping: each buffer is a window of the mapping itself,
// the buffer size long (shorter at the end), read in just before it is lent, so the scan reads
// the page cache in place.
//
// A file cut while it is read ends as it would under read(): the windows hand out what the
// file still holds, then the end. A cut that lands while a window is scanned (it read zeros
// past the new end instead of faulting) fails the scan through lost_lent_bytes() with the
// error "the file became shorter while it was read", where read() would have seen the bytes
// it had already copied. A page the kernel cannot read fails as read() would, with the I/O
// error. Bytes the file grew by after it was mapped are read with read().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "source/mapped_file.h"
#include "source/raw_file_reader.h"
#include "source/source_reader.h"

namespace jolvan {

class MappedFileReader final : public SourceReader {
 public:
  MappedFileReader(MappedFile file, std::size_t buffer_size);

  std::expected<std::span<const std::uint8_t>, IoError> next() override;
  bool exhausted() const override;
  std::optional<IoError> lost_lent_bytes() override;

 private:
  std::expected<std::span<const std::uint8_t>, IoError> fail(IoError error);
  // Past the mapping: the bytes the file grew by, if it did, through read().
  std::expected<std::span<const std::uint8_t>, IoError> next_past_mapping();

  MappedFile file_;
  std::size_t buffer_size_;
  std::uint64_t lent_begin_ = 0;  // the window last lent
  std::uint64_t lent_end_ = 0;
  bool at_end_ = false;
  std::optional<IoError> pending_error_;
  std::unique_ptr<RawFileReader> growth_;
};

}  // namespace jolvan
