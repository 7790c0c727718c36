// Byte-exact copies of the values the first driver delivers, taken straight from the scanned
// buffers (across buffer boundaries too), for re-emitting whole matched rows unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/driver.h"

namespace jolvan {

class RawSpanCapture {
 public:
  // Capture starts switched off; only a scan that re-emits rows turns it on.
  void enable() {
    if (state_ == State::Off) state_ = State::Idle;
  }
  bool enabled() const { return state_ != State::Off; }
  bool capturing() const { return state_ == State::Capturing; }

  // A container opens at `offset` of the current buffer, after the drivers have seen it.
  void on_container_open(std::size_t offset, bool first_driver_capturing) {
    if (state_ == State::Idle && first_driver_capturing) {
      state_ = State::Capturing;
      start_ = offset;
      captured_.clear();
    }
  }

  // A container closes at `offset`; `first` is what the first driver did with the close.
  void on_container_close(std::span<const std::uint8_t> buffer, std::size_t offset,
                          const CloseOutcome& first);

  // A scalar completed. When the first driver delivered it outside any capture, its raw text
  // becomes a span of its own (a string with its quotes put back).
  void on_scalar(MatchedKind kind, std::string_view text, bool first_driver_capturing,
                 bool delivered);

  // The buffer ends: a span still open keeps the rest of the buffer and goes on at the start
  // of the next one.
  void on_buffer_end(std::span<const std::uint8_t> buffer);

  // Forgets an unfinished span (the scan stopped early).
  void drop_open_span() {
    if (state_ == State::Capturing) state_ = State::Idle;
    captured_.clear();
  }

  const std::vector<std::string>& spans() const { return spans_; }
  // Forgets the finished spans (once they have been used).
  void clear_spans() { spans_.clear(); }
  // Hands the finished spans over, oldest first.
  std::vector<std::string> take_spans();

 private:
  enum class State : std::uint8_t { Off, Idle, Capturing };

  State state_ = State::Off;
  std::size_t start_ = 0;    // where the open span starts in the current buffer
  std::string captured_;     // bytes of the open span from earlier buffers
  std::vector<std::string> spans_;
};

}  // namespace jolvan
