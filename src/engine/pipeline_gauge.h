// Whether a pipelined scan hands the next buffer's classification to a stage-1 thread or
// classifies it on the scanning thread. The thread pays only while it runs beside the walker:
// on a processor shared with more busy threads than it has cores, every hand-over through the
// ring waits for the scheduler, and a scan that had been twice as fast as one thread became
// three times slower. So the gauge watches each threaded buffer for the two signs of that:
// the walker spent a quarter of the buffer's time waiting for the ring to fill, or the
// scanning thread was off its processor for a fifth of it (preempted, or asleep). When either
// shows and the buffer took longer per byte than the last buffer classified inline (or none
// was yet), the next buffers are classified inline, and the thread is tried again after a few
// of them (after more and more while it keeps losing). The blocks walked, and so every
// answer, are the same either way; only who classifies them changes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace jolvan {

class PipelineGauge {
 public:
  // Buffers shorter than this (the end of a source) say too little about the machine.
  static constexpr std::size_t kJudgedBytes = 256 * 1024;
  // Inline buffers before the first new try of the thread, and the most between two tries:
  // 16 buffers (64 MiB in pipelined mode), so that a load that comes and goes gives the thread
  // back soon after it goes, while a lasting one costs one slow buffer in seventeen.
  static constexpr std::uint32_t kFirstInlineRun = 4;
  static constexpr std::uint32_t kLongestInlineRun = 16;

  // Whether the next buffer goes to a stage-1 thread.
  bool use_thread() const { return use_thread_; }

  // A buffer of `bytes` classified by a stage-1 thread took `elapsed`, of which the walker
  // spent `waited` waiting for classified blocks and was on a processor for `on_processor`.
  void after_threaded(std::size_t bytes, std::chrono::nanoseconds elapsed,
                      std::chrono::nanoseconds waited, std::chrono::nanoseconds on_processor);
  // A buffer of `bytes` classified on the scanning thread took `elapsed`.
  void after_inline(std::size_t bytes, std::chrono::nanoseconds elapsed);

  // How many buffers were classified inline so far.
  std::uint64_t inline_buffers() const { return inline_buffers_; }

 private:
  bool use_thread_ = true;
  // The last threaded buffer was a new try after a run of inline ones.
  bool trying_again_ = false;
  std::uint32_t inline_run_ = kFirstInlineRun;
  std::uint32_t inline_left_ = 0;
  std::optional<double> inline_nanos_per_byte_;
  std::uint64_t inline_buffers_ = 0;
};

}  // namespace jolvan
