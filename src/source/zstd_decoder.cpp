#include "source/zstd_decoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <utility>

namespace jolvan {

std::expected<std::unique_ptr<ZstdDecoder>, std::string> ZstdDecoder::create(
    std::unique_ptr<CompressedInput> input) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return std::unexpected(ZSTD_getErrorString(ZSTD_error_memory_allocation));
  return std::unique_ptr<ZstdDecoder>(new ZstdDecoder(std::move(input), context));
}

ZstdDecoder::ZstdDecoder(std::unique_ptr<CompressedInput> input, ZSTD_DCtx* context)
    : input_(std::move(input)), context_(context) {}

ZstdDecoder::~ZstdDecoder() { ZSTD_freeDCtx(context_); }

std::size_t ZstdDecoder::recommended_input_size() { return ZSTD_DStreamInSize(); }

void ZstdDecoder::fail(std::string message) {
  failure_ = IoError{IoError::Kind::Decode, std::move(message)};
}

bool ZstdDecoder::refill() { return refill_chunk(*input_, chunk_, input_ended_, failure_); }

std::expected<std::size_t, IoError> ZstdDecoder::fill(std::span<std::uint8_t> out) {
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  while (!failure_ && !ended_ && output.pos < output.size) {
    if (!refill()) break;
    // With the input used up, a finished frame ends the stream; an unfinished one may still
    // hold decoded bytes to flush, and is cut short when it has none.
    if (chunk_.empty() && input_ended_ && !inside_frame_) {
      ended_ = true;
      break;
    }
    ZSTD_inBuffer input{chunk_.data(), chunk_.size(), 0};
    const std::size_t written_before = output.pos;
    const std::size_t status = ZSTD_decompressStream(context_, &output, &input);
    chunk_ = chunk_.subspan(input.pos);
    if (ZSTD_isError(status)) {
      // A failed call's output is not decoded data: the legacy-format decoders report the
      // whole free space as written when they fail. Only earlier calls' bytes are handed out.
      output.pos = written_before;
      fail(ZSTD_getErrorName(status));
      break;
    }
    // 0: the frame is decoded and flushed; any further input starts a new frame.
    inside_frame_ = status != 0;
    if (inside_frame_ && input.pos == 0 && output.pos == written_before && input_ended_) {
      fail("incomplete frame");
    }
  }
  // Bytes decoded before a failure are handed out first; the failure comes with the next call.
  if (failure_ && output.pos == 0) return std::unexpected(*failure_);
  return output.pos;
}

}  // namespace jolvan
