#include "engine/pipeline_gauge.h"

#include <algorithm>
#include <utility>

namespace jolvan {
namespace {

double nanos_per_byte(std::size_t bytes, std::chrono::nanoseconds elapsed) {
  return static_cast<double>(elapsed.count()) / static_cast<double>(bytes);
}

}  // namespace

void PipelineGauge::after_threaded(std::size_t bytes, std::chrono::nanoseconds elapsed,
                                   std::chrono::nanoseconds waited,
                                   std::chrono::nanoseconds on_processor) {
  if (bytes < kJudgedBytes) return;
  const bool was_try = std::exchange(trying_again_, false);
  // The walker mostly had blocks to walk and a processor to walk them on: the thread kept
  // pace, and the machine had room for both.
  if (waited * 4 < elapsed && on_processor * 5 >= elapsed * 4) {
    inline_run_ = kFirstInlineRun;
    return;
  }
  // The walker waited, but a buffer classified inline took longer still (classifying costs
  // more than walking, say): the thread still pays.
  if (inline_nanos_per_byte_ && nanos_per_byte(bytes, elapsed) < *inline_nanos_per_byte_) {
    return;
  }
  if (was_try) inline_run_ = std::min(inline_run_ * 2, kLongestInlineRun);
  use_thread_ = false;
  inline_left_ = inline_run_;
}

void PipelineGauge::after_inline(std::size_t bytes, std::chrono::nanoseconds elapsed) {
  ++inline_buffers_;
  if (bytes >= kJudgedBytes) inline_nanos_per_byte_ = nanos_per_byte(bytes, elapsed);
  if (inline_left_ > 0) --inline_left_;
  if (inline_left_ == 0) {
    use_thread_ = true;
    trying_again_ = true;
  }
}

}  // namespace jolvan
