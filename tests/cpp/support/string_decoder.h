// A stand-in decoder for tests: hands out the bytes of a string as its decoded stream, and
// fails after a given number of bytes when asked to (as a corrupt or truncated stream does).
#pragma once

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "source/stream_decoder.h"

namespace jolvan::testing {

class StringDecoder final : public StreamDecoder {
 public:
  explicit StringDecoder(std::string text, std::optional<std::size_t> fail_at = std::nullopt)
      : text_(std::move(text)), fail_at_(fail_at) {}

  std::expected<std::size_t, IoError> fill(std::span<std::uint8_t> out) override {
    const std::size_t limit = std::min(fail_at_.value_or(text_.size()), text_.size());
    const std::size_t count = std::min(out.size(), limit - position_);
    if (count == 0 && fail_at_) return std::unexpected(IoError{IoError::Kind::Decode, "broken"});
    if (count > 0) std::memcpy(out.data(), text_.data() + position_, count);
    position_ += count;
    return count;
  }
  void close() override {}

 private:
  std::string text_;
  std::optional<std::size_t> fail_at_;
  std::size_t position_ = 0;
};

}  // namespace jolvan::testing
