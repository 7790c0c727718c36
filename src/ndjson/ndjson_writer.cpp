#include "ndjson/ndjson_writer.h"

#include "table/table_error.h"

#include <optional>
#include <string>
#include <utility>

namespace jolvan {
namespace {

RunError output_error(std::string message) {
  return table_error(RunError::Kind::OutputWrite, std::move(message));
}

class LineBuffer final : public LineSink {
 public:
  explicit LineBuffer(OutputSink& sink) : sink_(sink) { text_.reserve(kLineBufferSize); }

  std::string& text() override { return text_; }

  void end_line() override {
    text_ += '\n';
    ++lines_;
    if (text_.size() >= kLineBufferSize) flush();
  }

  // Writes what the buffer holds; a failure is kept and later lines are dropped.
  void flush() {
    if (!failure_ && !text_.empty()) {
      if (auto written = sink_.write(text_); !written) failure_ = output_error(written.error());
    }
    text_.clear();
  }

  std::uint64_t lines() const { return lines_; }
  std::optional<RunError>& failure() { return failure_; }

 private:
  OutputSink& sink_;
  std::string text_;
  std::uint64_t lines_ = 0;
  std::optional<RunError> failure_;
};

}  // namespace

std::expected<std::uint64_t, RunError> write_ndjson_lines(NdjsonRun& run, OutputSink& sink) {
  LineBuffer buffer(sink);
  const auto fail = [&](RunError error) -> std::unexpected<RunError> {
    sink.abandon();
    return std::unexpected(std::move(error));
  };
  for (;;) {
    auto stepped = run.step(buffer);
    if (buffer.failure()) return fail(std::move(*buffer.failure()));
    if (!stepped) {
      // The lines finished before the run failed are whole and already counted: they still go
      // out, and the stream is ended so that they can be read back. The run's failure is the
      // one reported.
      buffer.flush();
      if (buffer.failure()) return fail(std::move(stepped.error()));
      (void)sink.finish();
      return std::unexpected(std::move(stepped.error()));
    }
    if (*stepped == NdjsonRun::StepEnd::End) break;
  }
  buffer.flush();
  if (buffer.failure()) return fail(std::move(*buffer.failure()));
  if (auto finished = sink.finish(); !finished) return std::unexpected(output_error(finished.error()));
  return buffer.lines();
}

}  // namespace jolvan
