/*
 * Sets up the scan of one source from the plan, drains its queued values and turns the ended run
 * into a SourceResult. The list of delivering states gathered while building is what the draining
 * later walks, so a stream's number is its position there. Results are snapshots of the same
 * sinks, taken on success and on most failures.
 */
#include "run/multi_source_scan.h"

#include <utility>


namespace jolvan {
std::expected<AccumulatorScan, InternalError> AccumulatorScan::build(const ScanPlan& plan) {
  auto built = build_accumulating_drivers(plan.automata, plan.accumulators, plan.limit);
  if (!built) return std::unexpected(std::move(built.error()));
  AccumulatorScan scan;
  scan.sinks_ = std::move(built->sinks);
  for (AccumulatorSink* sink : scan.sinks_.sinks()) {
    for (AccumulatorState& state : sink->states()) {
      // Keeps a raw pointer, so the states must stay at their addresses while the scan is used.
      if (state.delivers) scan.streams_.push_back(&state);
    }
  }
  scan.engine_ = std::make_unique<Engine>(std::move(built->drivers),
                                          EngineOptions{plan.mode, plan.kernel, WalkerHooks{}});
  return scan;
}

std::vector<StreamValues> AccumulatorScan::take_queued_values() {
  std::vector<StreamValues> taken;
  for (std::size_t stream = 0; stream < streams_.size(); ++stream) {
    ValueQueue& queue = streams_[stream]->queue;
    if (queue.empty()) continue;
    // Leaves an empty queue behind, so no value is taken twice; with only streams 0 and 2 filled,
    // the entries carry 0 and 2.
    taken.push_back({stream, std::exchange(queue, {})});
  }
  return taken;
}

void AccumulatorScan::keep_numbers_for_merge() {
  for (AccumulatorSink* sink : sinks_.sinks()) {
    for (AccumulatorState& state : sink->states()) state.keeps_numbers = true;
  }
}

std::optional<SourceResult> source_result_of(
    const AccumulatorScan& scan, const std::expected<RunSummary, RunFailure>& run) {
  if (run) return SourceResult{scan.snapshot(run->bytes_covered), run->bytes_covered, {}};
  // The engine's state is lost with the allocation that failed.
  if (std::holds_alternative<OutOfMemory>(run.error())) return SourceResult{{}, {}, OutOfMemory{}};
  SourceResult result;
  // A failed source keeps what it gathered before the failure, for recovery.
  result.records = scan.snapshot(std::nullopt);
  if (const auto* failure = std::get_if<ScanFailure>(&run.error())) {
    result.failure = *failure;
  } else if (const auto* error = std::get_if<IoError>(&run.error())) {
    result.failure = *error;
  } else {
    // Neither memory, scan nor read failed, so the gathered records are dropped.
    return std::nullopt;
  }
  return result;
}

}  // namespace jolvan
