#include "run/run_loop.h"

#include <new>
#include <utility>

#include "text/saturating.h"

namespace jolvan {
namespace {

// Why a stretch of scanning without the lock ended.
enum class Leave : std::uint8_t { EndOfInput, Settled, ByteLimit, Interval, Failed };

struct Stretch {
  Leave leave = Leave::Interval;
  std::uint64_t bytes = 0;  // scanned in this stretch
  std::optional<RunFailure> failure;
};

// Reads and scans whole buffers until the input ends, the engine is settled, the byte limit or
// a progress interval of bytes has been reached, or something fails.
Stretch scan_stretch(Engine& engine, SourceReader& reader, const RunLoopOptions& options) {
  Stretch stretch;
  for (;;) {
    ScanStep step = scan_next_buffer(engine, reader);
    switch (step.kind) {
      case ScanStep::Kind::Failed:
        stretch.leave = Leave::Failed;
        std::visit([&](auto& failure) { stretch.failure = std::move(failure); }, *step.failure);
        return stretch;
      case ScanStep::Kind::EndOfInput:
        stretch.leave = Leave::EndOfInput;
        return stretch;
      case ScanStep::Kind::Scanned:
        break;
    }
    stretch.bytes = saturating_add(stretch.bytes, step.bytes);
    if (engine.settled()) {
      stretch.leave = Leave::Settled;
      return stretch;
    }
    // The base offset counts every byte scanned so far.
    if (options.byte_limit && engine.base_offset() >= *options.byte_limit) {
      stretch.leave = Leave::ByteLimit;
      return stretch;
    }
    if (stretch.bytes >= options.progress_interval) {
      stretch.leave = Leave::Interval;
      return stretch;
    }
  }
}

// The same, where a failed allocation becomes the stretch's failure.
Stretch scan_stretch_or_fail(Engine& engine, SourceReader& reader,
                             const RunLoopOptions& options) {
  try {
    return scan_stretch(engine, reader, options);
  } catch (const std::bad_alloc&) {
    return Stretch{Leave::Failed, 0, OutOfMemory{}};
  }
}

std::expected<RunSummary, RunFailure> summarize(std::expected<ScanSummary, ScanError> finished,
                                                RunEnd end, std::uint64_t bytes_scanned) {
  if (!finished) return std::unexpected(failure_at_end(finished.error()));
  return RunSummary{end, finished->bytes_covered, bytes_scanned};
}

std::expected<RunSummary, RunFailure> run_loop(Engine& engine, SourceReader& reader,
                                               RunHost& host, const RunLoopOptions& options) {
  std::uint64_t bytes_scanned = 0;
  for (;;) {
    host.release_lock();
    Stretch stretch = scan_stretch_or_fail(engine, reader, options);
    host.acquire_lock();
    bytes_scanned = saturating_add(bytes_scanned, stretch.bytes);
    if (auto delivered = host.deliver_values(); !delivered) {
      return std::unexpected(std::move(delivered.error()));
    }

    switch (stretch.leave) {
      case Leave::Failed:
        return std::unexpected(std::move(*stretch.failure));
      case Leave::EndOfInput:
        return summarize(engine.finish_end_of_input(), RunEnd::EndOfInput, bytes_scanned);
      case Leave::Settled:
        reader.close();
        return summarize(engine.finish_stopped_early(), RunEnd::Settled, bytes_scanned);
      case Leave::ByteLimit:
        reader.close();
        return summarize(engine.finish_stopped_early(), RunEnd::ByteLimit, bytes_scanned);
      case Leave::Interval:
        break;
    }

    if (auto checked = host.check_signals(); !checked) {
      return std::unexpected(std::move(checked.error()));
    }
    if (options.has_progress_callback) {
      auto stop = host.report_progress(bytes_scanned);
      if (!stop) return std::unexpected(std::move(stop.error()));
      if (*stop) {
        // Asked to stop after the last buffer, the scan is complete all the same.
        if (reader.exhausted()) {
          return summarize(engine.finish_end_of_input(), RunEnd::EndOfInput, bytes_scanned);
        }
        reader.close();
        return summarize(engine.finish_stopped_early(), RunEnd::StoppedByProgress,
                         bytes_scanned);
      }
    }
  }
}

}  // namespace

std::expected<RunSummary, RunFailure> run_single_source(Engine& engine, SourceReader& reader,
                                                        RunHost& host,
                                                        const RunLoopOptions& options) {
  // Stretches catch their own failed allocations while the lock is released; this catches
  // those of the host's calls and of finishing, made with the lock held.
  try {
    return run_loop(engine, reader, host, options);
  } catch (const std::bad_alloc&) {
    return std::unexpected(OutOfMemory{});
  }
}

}  // namespace jolvan
