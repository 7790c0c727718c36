// Where a decoder pulls its compressed bytes from: a file descriptor, bytes in memory, or (in
// the Python binding) a file-like object. Decoders see only this interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <sys/types.h>
#include <span>

#include "source/shared_bytes.h"
#include "source/source_reader.h"
#include "source/unique_fd.h"

namespace jolvan {

class CompressedInput {
 public:
  virtual ~CompressedInput() = default;

  // The next chunk of compressed bytes, valid until the next call; empty at the end of the
  // compressed input (and on every later call); or an I/O error.
  virtual std::expected<std::span<const std::uint8_t>, IoError> pull() = 0;

  // Releases the underlying stream when a scan stops early. Files and bytes do nothing.
  virtual void close() {}

  // Whether the input can go back to an earlier offset (regular files and bytes can; pipes
  // and Python streams cannot). A gzip decoder relies on it to re-decode a damaged member.
  virtual bool can_rewind() const { return false; }

  // Makes the next pull start at `offset`, counted in bytes from the start of the input;
  // false when the input cannot do that.
  virtual bool rewind(std::uint64_t /*offset*/) { return false; }
};

// Gives a decoder its next chunk of `input` once the current `chunk` is used up, and sets
// `ended` when the input has no more. On an input error, keeps it in `failure` and returns false.
inline bool refill_chunk(CompressedInput& input, std::span<const std::uint8_t>& chunk, bool& ended,
                         std::optional<IoError>& failure) {
  if (!chunk.empty() || ended) return true;
  auto pulled = input.pull();
  if (!pulled) {
    failure = std::move(pulled.error());
    return false;
  }
  chunk = *pulled;
  ended = chunk.empty();
  return true;
}

// Reads a file through an input buffer of `chunk_size` bytes, one read() per pull.
class FileInput final : public CompressedInput {
 public:
  FileInput(UniqueFd file, std::size_t chunk_size);

  std::expected<std::span<const std::uint8_t>, IoError> pull() override;
  bool can_rewind() const override { return start_ >= 0; }
  bool rewind(std::uint64_t offset) override;

 private:
  UniqueFd file_;
  off_t start_ = -1;  // the file offset of the input's first byte; -1 when it cannot seek
  std::unique_ptr<std::uint8_t[]> chunk_;
  std::size_t chunk_size_;
};

// Lends windows of at most `window_size` bytes of bytes held in memory, without copying.
class BytesInput final : public CompressedInput {
 public:
  BytesInput(SharedBytes data, std::size_t window_size);

  std::expected<std::span<const std::uint8_t>, IoError> pull() override;
  bool can_rewind() const override { return true; }
  bool rewind(std::uint64_t offset) override;

 private:
  SharedBytes data_;
  std::size_t window_size_;
  std::size_t offset_ = 0;
};

}  // namespace jolvan
