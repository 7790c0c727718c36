// A SourceReader that decodes on the scanning thread: each buffer is filled by a StreamDecoder
// (gzip or zstd) up to the buffer size, so every buffer but the last is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "source/source_reader.h"
#include "source/stream_decoder.h"

namespace jolvan {

class DecodingReader final : public SourceReader {
 public:
  DecodingReader(std::unique_ptr<StreamDecoder> decoder, std::size_t buffer_size);

  std::expected<std::span<const std::uint8_t>, IoError> next() override;
  void close() override { decoder_->close(); }

 private:
  std::unique_ptr<StreamDecoder> decoder_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t buffer_size_;
};

}  // namespace jolvan
