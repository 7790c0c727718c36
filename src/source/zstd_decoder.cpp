#include "source/zstd_decoder.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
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

namespace {

// Frames of the formats before the standard one (magic numbers 0xFD2FB522 to 0xFD2FB527, and
// 0x1EB52FFD). The library decodes some of them only when their magic number arrives in one
// piece, and its old decoders accept damaged ones as empty, so whether such input decoded
// would depend on how it was chunked: they are refused like any unknown frame.
bool is_legacy_magic(const std::array<std::uint8_t, 4>& head) {
  std::uint32_t magic = 0;
  std::memcpy(&magic, head.data(), sizeof magic);  // little-endian, like the format
  return (magic >= 0xFD2FB522u && magic <= 0xFD2FB527u) || magic == 0x1EB52FFDu;
}

}  // namespace

// At the start of a frame: moves up to four bytes from the input into head_. False while more
// input is needed; a legacy frame fails the decoder.
bool ZstdDecoder::gather_frame_head() {
  const std::size_t taken = std::min(head_.size() - head_size_, chunk_.size());
  std::memcpy(head_.data() + head_size_, chunk_.data(), taken);
  head_size_ += taken;
  chunk_ = chunk_.subspan(taken);
  if (head_size_ < head_.size() && !input_ended_) return false;
  if (head_size_ == head_.size() && is_legacy_magic(head_)) {
    fail(ZSTD_getErrorString(ZSTD_error_prefix_unknown));
    return false;
  }
  return true;
}

std::expected<std::size_t, IoError> ZstdDecoder::fill(std::span<std::uint8_t> out) {
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  while (!failure_ && !ended_ && output.pos < output.size) {
    if (!refill()) break;
    // With the input used up, a finished frame ends the stream; an unfinished one may still
    // hold decoded bytes to flush, and is cut short when it has none.
    if (chunk_.empty() && input_ended_ && !inside_frame_ && head_size_ == head_fed_) {
      ended_ = true;
      break;
    }
    if (!inside_frame_ && head_size_ == head_fed_) {
      head_size_ = head_fed_ = 0;
    }
    if (!inside_frame_ && head_fed_ == 0 && head_size_ < head_.size() &&
        !gather_frame_head()) {
      continue;
    }
    const bool feeding_head = head_fed_ < head_size_;
    ZSTD_inBuffer input = feeding_head
                              ? ZSTD_inBuffer{head_.data() + head_fed_, head_size_ - head_fed_, 0}
                              : ZSTD_inBuffer{chunk_.data(), chunk_.size(), 0};
    const std::size_t written_before = output.pos;
    const std::size_t status = ZSTD_decompressStream(context_, &output, &input);
    if (feeding_head) {
      head_fed_ += input.pos;
    } else {
      chunk_ = chunk_.subspan(input.pos);
    }
    if (ZSTD_isError(status)) {
      fail(ZSTD_getErrorName(status));
      break;
    }
    // 0: the frame is decoded and flushed; any further input starts a new frame.
    inside_frame_ = status != 0;
    if (inside_frame_ && !feeding_head && input.pos == 0 && output.pos == written_before &&
        input_ended_) {
      fail("incomplete frame");
    }
  }
  // Bytes decoded before a failure are handed out first; the failure comes with the next call.
  if (failure_ && output.pos == 0) return std::unexpected(*failure_);
  return output.pos;
}

}  // namespace jolvan
