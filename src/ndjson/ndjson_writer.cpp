#include "ndjson/ndjson_writer.h"

#include <utility>

#include "table/table_error.h"

namespace jolvan {
namespace {

RunError output_error(std::string message) {
  return table_error(RunError::Kind::OutputWrite, std::move(message));
}

}  // namespace

LineBuffer::LineBuffer(OutputSink& sink) : sink_(sink) { text_.reserve(kLineBufferSize); }

void LineBuffer::end_line() {
  text_ += '\n';
  ++lines_;
  if (text_.size() >= kLineBufferSize) flush();
}

void LineBuffer::append_lines(std::string_view lines, std::uint64_t count) {
  lines_ += count;
  while (!lines.empty()) {
    // The line feed at which the buffer reaches its size is where end_line would flush.
    const std::size_t room = kLineBufferSize - text_.size();
    const std::size_t feed = room > lines.size() ? std::string_view::npos
                                                 : lines.find('\n', room - 1);
    if (feed == std::string_view::npos) {
      text_ += lines;
      return;
    }
    if (text_.empty()) {
      // A whole write's worth on its own: straight from the lines.
      if (!failure_) {
        if (auto written = sink_.write(lines.substr(0, feed + 1)); !written) {
          failure_ = output_error(written.error());
        }
      }
    } else {
      text_ += lines.substr(0, feed + 1);
      flush();
    }
    lines.remove_prefix(feed + 1);
  }
}

// Writes what the buffer holds; a failure is kept and later lines are dropped.
void LineBuffer::flush() {
  if (!failure_ && !text_.empty()) {
    if (auto written = sink_.write(text_); !written) failure_ = output_error(written.error());
  }
  text_.clear();
}

std::unexpected<RunError> LineBuffer::abandon(RunError error) {
  sink_.abandon();
  return std::unexpected(std::move(error));
}

std::expected<std::uint64_t, RunError> LineBuffer::finish() {
  flush();
  if (failure_) return abandon(std::move(*failure_));
  if (auto finished = sink_.finish(); !finished) {
    return std::unexpected(output_error(finished.error()));
  }
  return lines_;
}

std::unexpected<RunError> LineBuffer::finish_failed(RunError error) {
  flush();
  if (failure_) return abandon(std::move(error));
  (void)sink_.finish();
  return std::unexpected(std::move(error));
}

std::expected<std::uint64_t, RunError> write_ndjson_lines(NdjsonRun& run, OutputSink& sink) {
  LineBuffer buffer(sink);
  for (;;) {
    auto stepped = run.step(buffer);
    // The lines of the step did not all go out: nothing more is made.
    if (buffer.failed()) return buffer.finish();
    if (!stepped) return buffer.finish_failed(std::move(stepped.error()));
    if (*stepped == NdjsonRun::StepEnd::End) break;
  }
  return buffer.finish();
}

}  // namespace jolvan
