// A SourceReader over a plain file: each buffer is filled with the operating system's read()
// until it holds the buffer size or the file ends. The file is deliberately not memory-mapped:
// if another writer truncates it, touching a mapped page past the new end raises SIGBUS (even
// for pages already faulted in or privately copied), which no check before lending can rule
// out without a process-wide signal handler; read() just sees the shorter file.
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
  RawFileReader(UniqueFd file, std::size_t buffer_size);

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
