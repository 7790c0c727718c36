// A SourceReader over a plain file: each buffer is filled with the operating system's read()
// until it holds the buffer size or the file ends. Plain files are read through their mapping
// instead (source/mapped_file_reader.h), which spares the kernel's copy out of the page cache;
// this reader serves the files that are not mapped (pipes, devices, empty files, and the
// other cases listed in source/mapped_file.h) and the bytes a mapped file grew by after it
// was mapped. read() needs no protection against a file cut under it: it just sees the
// shorter file, and hands out what it still holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "source/source_reader.h"
#include "source/unique_fd.h"

namespace jolvan {

class RawFileReader final : public SourceReader {
 public:
  // `already_read`: how far into the file the descriptor's position is.
  RawFileReader(UniqueFd file, std::size_t buffer_size, std::uint64_t already_read = 0);

  std::expected<std::span<const std::uint8_t>, IoError> next() override;
  // The end was read, or everything a regular file holds now has been.
  bool exhausted() const override;

 private:
  UniqueFd file_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffer_size_;
  bool at_end_ = false;
  std::uint64_t bytes_read_ = 0;
  std::optional<IoError> pending_error_;
};

}  // namespace jolvan
