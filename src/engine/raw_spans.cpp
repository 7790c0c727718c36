/*
 * Cuts the first driver's delivered values out of the scan buffers as text: a container's bytes
 * gather in captured_ across buffer ends and become a span at its close, while a scalar outside a
 * capture becomes one at once.
 */
#include "engine/raw_spans.h"

#include <utility>

namespace jolvan {
namespace {

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

void RawSpanCapture::on_container_close(std::span<const std::uint8_t> buffer, std::size_t offset,
                                        const CloseOutcome& first) {
  // Only the outermost capture of the first driver makes a span.
  if (state_ != State::Capturing || !first.capture_completed || first.has_capture_after) return;
  if (first.delivered) {
    // The + 1 takes in the closing bracket: with start_ 10 and the close at 14, five bytes are
    // appended.
    captured_.append(as_text(buffer.subspan(start_, offset + 1 - start_)));
    spans_.push_back(std::move(captured_));
  }
  captured_.clear();
  state_ = State::Idle;
}

void RawSpanCapture::on_scalar(MatchedKind kind, std::string_view text,
                               bool first_driver_capturing, bool delivered) {
  if (state_ == State::Off || first_driver_capturing || !delivered) return;
  if (kind == MatchedKind::String) {
    std::string span;
    span.reserve(text.size() + 2);
    span += '"';
    span += text;
    span += '"';
    spans_.push_back(std::move(span));
  } else {
    spans_.emplace_back(text);
  }
}

void RawSpanCapture::on_buffer_end(std::span<const std::uint8_t> buffer) {
  if (state_ != State::Capturing) return;
  captured_.append(as_text(buffer.subspan(start_)));
  // The open span goes on at byte 0 of the next buffer; keeping the old start_ would lose its
  // first bytes there.
  start_ = 0;
}

std::vector<std::string> RawSpanCapture::take_spans() {
  std::vector<std::string> taken = std::move(spans_);
  spans_.clear();
  return taken;
}

}  // namespace jolvan
