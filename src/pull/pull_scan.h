// The scan behind a lazy iterator: one source's engine and reader, advanced a buffer at a time
// until the iterator's output queue has something to hand out, the queries are settled, or the
// input ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>

#include "engine/engine.h"
#include "run/scan_step.h"
#include "source/source_reader.h"

namespace jolvan {

// The iterator's side of a step: moves what the sinks completed during a buffer into the
// iterator's output queue.
class PullOutput {
 public:
  virtual ~PullOutput() = default;
  // Called after every scanned buffer, and once more after the end of input. Returns whether
  // the output queue holds anything.
  virtual bool collect() = 0;
};

// How a successful step ended. After Settled and EndOfInput the scan is exhausted.
enum class StepEnd : std::uint8_t {
  Queued,      // the output queue holds something and the scan can go on
  Settled,     // every query is stopped or at its limit; the reader was closed
  EndOfInput,  // the whole input was scanned
};

class PullScan {
 public:
  PullScan(std::unique_ptr<Engine> engine, std::unique_ptr<SourceReader> reader);
  // An active scan closes its reader without reading further.
  ~PullScan();

  PullScan(const PullScan&) = delete;
  PullScan& operator=(const PullScan&) = delete;

  // Reads and scans buffers until `output` holds something, the engine is settled or the input
  // ends. A failure exhausts the scan; what the sinks completed before it is collected first
  // (except after a failed allocation). Must only be called while the scan is active.
  std::expected<StepEnd, SourceFailure> step(PullOutput& output);

  // Ends an active scan where it stands: the reader is closed and released, and the engine
  // finishes as stopped early. Does nothing on an exhausted scan.
  void end_early();

  // Marks query `query` (its index across every driver, in query order) as stopped: no value
  // completed from now on reaches its accumulators. False when there is no such query.
  bool stop_query(std::size_t query);

  bool active() const { return active_; }
  // The absolute offset just after the last scanned buffer.
  std::uint64_t bytes_scanned() const { return engine_->base_offset(); }
  // After an early stop (settled or ended by the caller): where the scan stopped. Nothing while
  // the scan is active, after the end of input and after a failure.
  std::optional<std::uint64_t> bytes_covered() const { return bytes_covered_; }

  // The reader while the scan is active, and after a reader failure (so that the caller can
  // ask it about the failure); null once the scan has ended otherwise, since an ended scan
  // releases its reader (a file the system opened is closed then, not when the scan goes).
  SourceReader* reader() { return reader_.get(); }
  Engine& engine() { return *engine_; }
  const Engine& engine() const { return *engine_; }

 private:
  std::expected<StepEnd, SourceFailure> finish_settled();
  std::expected<StepEnd, SourceFailure> finish_at_end(PullOutput& output);
  std::unexpected<SourceFailure> fail(SourceFailure failure);
  std::expected<StepEnd, SourceFailure> scan_until_output(PullOutput& output);
  // Closes the reader when the input was not read to its end, then lets it go.
  void release_reader(bool close);

  std::unique_ptr<Engine> engine_;
  std::unique_ptr<SourceReader> reader_;
  bool active_ = true;
  std::optional<std::uint64_t> bytes_covered_;
};

}  // namespace jolvan
