// A decompressor that turns its compressed input into a stream of decoded bytes, filling
// caller-supplied buffers. The readers (in-thread and threaded) are built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "source/source_reader.h"

namespace jolvan {

class StreamDecoder {
 public:
  virtual ~StreamDecoder() = default;

  // Decodes into `out` until it is full or the decoded stream ends, and returns the number of
  // bytes written: less than `out.size()` only at the end of the stream (0 once it has ended).
  // When decoding fails after some bytes were written, those bytes are returned first and the
  // error on the next call; errors are sticky.
  virtual std::expected<std::size_t, IoError> fill(std::span<std::uint8_t> out) = 0;

  // Passes an early stop on to the compressed input.
  virtual void close() = 0;
};

}  // namespace jolvan
