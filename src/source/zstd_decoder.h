// Decodes a zstd stream of one or more frames (concatenated frames read as one) with the zstd
// library's streaming decompression.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "source/compressed_input.h"
#include "source/stream_decoder.h"

struct ZSTD_DCtx_s;

namespace jolvan {

class ZstdDecoder final : public StreamDecoder {
 public:
  // Fails with the library's error text when no decoding context can be made.
  static std::expected<std::unique_ptr<ZstdDecoder>, std::string> create(
      std::unique_ptr<CompressedInput> input);
  ~ZstdDecoder() override;
  ZstdDecoder(const ZstdDecoder&) = delete;
  ZstdDecoder& operator=(const ZstdDecoder&) = delete;

  // The input chunk size the library recommends for streaming decompression.
  static std::size_t recommended_input_size();

  std::expected<std::size_t, IoError> fill(std::span<std::uint8_t> out) override;
  void close() override { input_->close(); }

 private:
  ZstdDecoder(std::unique_ptr<CompressedInput> input, ZSTD_DCtx_s* context);

  bool refill();
  bool gather_frame_head();
  void fail(std::string message);

  std::unique_ptr<CompressedInput> input_;
  ZSTD_DCtx_s* context_;
  std::span<const std::uint8_t> chunk_;  // unread part of the last pulled input
  // The first four bytes of the next frame, gathered across chunks to check its magic number
  // before the library sees them, then fed to it before the rest of the chunk.
  std::array<std::uint8_t, 4> head_{};
  std::size_t head_size_ = 0;
  std::size_t head_fed_ = 0;
  bool input_ended_ = false;
  // True from the first byte of a frame until the frame is decoded and fully flushed.
  bool inside_frame_ = false;
  bool ended_ = false;
  std::optional<IoError> failure_;
};

}  // namespace jolvan
