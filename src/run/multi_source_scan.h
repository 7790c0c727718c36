// The engine and accumulator sinks that scan one source of a query run, built from the run's
// compiled queries and accumulator requests, and the result a finished scan of one source
// hands back. Single-source and multi-source runs build their scans the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "accumulate/accumulating_drivers.h"
#include "accumulate/accumulator.h"
#include "accumulate/result_record.h"
#include "classification_kernel/kernel.h"
#include "dfa_core/dfa.h"
#include "engine/engine.h"
#include "engine/run_mode.h"
#include "run/run_loop.h"

namespace jolvan {

// Everything a scan of one source is built from. It is read, never changed, by every thread
// of a run, and the automata are shared by all the scans made from it.
struct ScanPlan {
  std::vector<std::shared_ptr<const QueryAutomaton>> automata;  // one per chunk of 64 queries
  std::vector<std::vector<AccumulatorSpec>> accumulators;       // per query, in the given order
  std::optional<std::uint64_t> limit;                           // per query and source
  RunMode mode = RunMode::Batched;
  const KernelDescriptor* kernel = nullptr;  // null: the process's active kernel
};

// The values one delivering accumulator queued. Streams are numbered over the run's delivering
// accumulators (`AccumulatorSpec::delivers`) in query order, each query's in the given order.
struct StreamValues {
  std::size_t stream = 0;
  ValueQueue values;
};

class AccumulatorScan {
 public:
  // Fails only on a broken invariant (a chunk of more than 64 queries).
  static std::expected<AccumulatorScan, InternalError> build(const ScanPlan& plan);

  Engine& engine() { return *engine_; }
  std::size_t query_count() const { return sinks_.query_count(); }
  std::size_t stream_count() const { return streams_.size(); }

  // One record per query of the run, in query order (see AccumulatorSink::snapshot).
  std::vector<ResultRecord> snapshot(std::optional<std::uint64_t> stopped_at) const {
    return sinks_.snapshot(stopped_at);
  }

  // Moves out what the delivering accumulators queued since the last call: one entry per
  // stream that queued anything, in stream order.
  std::vector<StreamValues> take_queued_values();

  // The accumulators, for merging the scans of consecutive ranges of one source.
  const AccumulatorSinks& sinks() const { return sinks_; }
  // Sums, means and products keep every number, so that this scan can be merged into the scan
  // of the bytes before it exactly.
  void keep_numbers_for_merge();

 private:
  AccumulatorScan() = default;

  std::unique_ptr<Engine> engine_;
  AccumulatorSinks sinks_;
  std::vector<AccumulatorState*> streams_;  // the delivering accumulators, in stream order
};

// How the scan of one source ended.
struct SourceResult {
  // The results per query: final ones for a success, those gathered before the failure
  // otherwise.
  std::vector<ResultRecord> records;
  // A success that stopped before the end of its input: where it stopped.
  std::optional<std::uint64_t> bytes_covered;
  std::optional<SourceFailure> failure;
};

// The result of a scan that `run_single_source` ended with `run`; nothing when the run failed
// on the host's side (that failure belongs to the whole run, not to the source).
std::optional<SourceResult> source_result_of(
    const AccumulatorScan& scan, const std::expected<RunSummary, RunFailure>& run);

}  // namespace jolvan
