/*
 * Decodes into one buffer that each call overwrites, so a returned span must be used before the
 * next call.
 */
#include "source/decoding_reader.h"

#include <algorithm>
#include <utility>

namespace jolvan {

// A zero size is raised to 1 so that the decoder has room to write.
DecodingReader::DecodingReader(std::unique_ptr<StreamDecoder> decoder, std::size_t buffer_size)
    : decoder_(std::move(decoder)), buffer_size_(std::max<std::size_t>(buffer_size, 1)) {
  buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(buffer_size_);
}

std::expected<std::span<const std::uint8_t>, IoError> DecodingReader::next() {
  const auto filled = decoder_->fill({buffer_.get(), buffer_size_});
  if (!filled) return std::unexpected(filled.error());
  return std::span<const std::uint8_t>(buffer_.get(), *filled);
}

}  // namespace jolvan
