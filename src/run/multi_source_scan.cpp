#include "run/multi_source_scan.h"

#include <utility>

#include "engine/driver.h"

namespace jolvan {
namespace {

// The driver of one chunk of queries, with an accumulator sink for them. The sink's states
// follow the specs query by query, which is the stream order within the chunk.
std::expected<Driver, InternalError> chunk_driver(const ScanPlan& plan, std::size_t chunk,
                                                  AccumulatorSink*& sink_out) {
  const std::shared_ptr<const QueryAutomaton>& automaton = plan.automata[chunk];
  const std::size_t first = chunk * kMaxQueriesPerAutomaton;
  const std::size_t count = automaton->query_texts().size();
  const std::span<const std::vector<AccumulatorSpec>> specs(plan.accumulators.data() + first,
                                                            count);
  auto sink = std::make_unique<AccumulatorSink>(specs);
  sink_out = sink.get();

  DriverSetup setup;
  setup.query_count = count;
  setup.recording_queries = sink->recording_queries();
  setup.member_name_queries = sink->member_name_queries();
  setup.limits.assign(count, plan.limit);
  setup.sink = std::move(sink);
  return Driver::create(automaton, std::move(setup));
}

}  // namespace

std::expected<AccumulatorScan, InternalError> AccumulatorScan::build(const ScanPlan& plan) {
  AccumulatorScan scan;
  scan.query_count_ = plan.accumulators.size();
  std::vector<Driver> drivers;
  drivers.reserve(plan.automata.size());
  for (std::size_t chunk = 0; chunk < plan.automata.size(); ++chunk) {
    AccumulatorSink* sink = nullptr;
    auto driver = chunk_driver(plan, chunk, sink);
    if (!driver) return std::unexpected(std::move(driver.error()));
    drivers.push_back(std::move(*driver));
    scan.sinks_.push_back(sink);
    for (AccumulatorState& state : sink->states()) {
      if (state.delivers) scan.streams_.push_back(&state);
    }
  }
  scan.engine_ = std::make_unique<Engine>(std::move(drivers),
                                          EngineOptions{plan.mode, plan.kernel, WalkerHooks{}});
  return scan;
}

std::vector<ResultRecord> AccumulatorScan::snapshot(
    std::optional<std::uint64_t> stopped_at) const {
  std::vector<ResultRecord> records(query_count_);
  std::size_t first = 0;
  for (const AccumulatorSink* sink : sinks_) {
    sink->snapshot(std::span(records).subspan(first, sink->query_count()), stopped_at);
    first += sink->query_count();
  }
  return records;
}

std::vector<StreamValues> AccumulatorScan::take_queued_values() {
  std::vector<StreamValues> taken;
  for (std::size_t stream = 0; stream < streams_.size(); ++stream) {
    std::vector<Value>& queue = streams_[stream]->queue;
    if (queue.empty()) continue;
    taken.push_back({stream, std::exchange(queue, {})});
  }
  return taken;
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
    return std::nullopt;
  }
  return result;
}

}  // namespace jolvan
