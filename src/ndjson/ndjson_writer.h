// write_ndjson's loop: the lines of a run, each followed by a line feed, gathered in a line
// buffer that goes to the output sink whenever it holds 1 MiB or more, then the sink finished.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ndjson/ndjson_run.h"
#include "ndjson/output_sink.h"
#include "run/run_error.h"

namespace jolvan {

inline constexpr std::size_t kLineBufferSize = 1'048'576;

// The lines on their way to a sink, and how a write ends. The buffer goes out right after the
// line feed at which it holds kLineBufferSize bytes or more, so the sink sees the same writes
// whether the lines come one by one or as text of many finished lines.
class LineBuffer final : public LineSink {
 public:
  explicit LineBuffer(OutputSink& sink);

  std::string& text() override { return text_; }
  void end_line() override;

  // Appends `lines`: `count` whole lines, each ending in a line feed (no other line feed).
  void append_lines(std::string_view lines, std::uint64_t count);

  std::uint64_t lines() const { return lines_; }
  // A write failed (OutputWrite); later lines are dropped.
  bool failed() const { return failure_.has_value(); }

  // The run ended cleanly: the rest is written and the stream ended. The number of lines, or
  // OutputWrite (the sink is then abandoned when the failure was in a write).
  std::expected<std::uint64_t, RunError> finish();
  // The run failed with `error`: the whole lines made before it still go out and the stream is
  // ended so that they can be read back; `error` is the one reported (an earlier write failure
  // takes its place, the sink then abandoned).
  std::unexpected<RunError> finish_failed(RunError error);

 private:
  void flush();
  std::unexpected<RunError> abandon(RunError error);

  OutputSink& sink_;
  std::string text_;
  std::uint64_t lines_ = 0;
  std::optional<RunError> failure_;
};

// Runs `run` to its end into `sink` and returns the number of lines. When the run fails, the
// lines it finished are still written and the stream is ended, so the file holds every whole
// line made before the failure; when writing fails (OutputWrite) the sink is abandoned.
std::expected<std::uint64_t, RunError> write_ndjson_lines(NdjsonRun& run, OutputSink& sink);

}  // namespace jolvan
