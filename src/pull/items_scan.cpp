#include "pull/items_scan.h"

#include <utility>

namespace jolvan {
namespace {

// The accumulators of every query: the implicit stream accumulator first, then the given ones
// that are not of its kind, none of them delivering.
std::vector<AccumulatorSpec> accumulators_per_query(std::span<const AccumulatorSpec> given,
                                                    bool key_value_mode) {
  const AccumulatorKind implicit =
      key_value_mode ? AccumulatorKind::KeyedValues : AccumulatorKind::Values;
  std::vector<AccumulatorSpec> specs{{implicit, /*delivers=*/true, /*numeric=*/false}};
  for (AccumulatorSpec spec : given) {
    if (spec.kind == implicit) continue;
    spec.delivers = false;
    specs.push_back(spec);
  }
  return specs;
}

}  // namespace

std::expected<std::unique_ptr<ItemsScan>, InternalError> ItemsScan::create(
    std::span<const QueryAutomaton> automata, std::span<const AccumulatorSpec> given,
    std::unique_ptr<SourceReader> reader, const ItemsScanOptions& options) {
  const std::vector<AccumulatorSpec> specs =
      accumulators_per_query(given, options.key_value_mode);
  std::vector<Driver> drivers;
  std::vector<AccumulatorSink*> sinks;
  std::size_t query_count = 0;
  for (const QueryAutomaton& automaton : automata) {
    const std::size_t count = automaton.query_texts().size();
    const std::vector<std::vector<AccumulatorSpec>> per_query(count, specs);
    auto accumulators = std::make_unique<AccumulatorSink>(per_query);
    AccumulatorSink* accumulators_ptr = accumulators.get();

    DriverSetup setup;
    setup.query_count = count;
    setup.recording_queries = accumulators->recording_queries();
    setup.member_name_queries = accumulators->member_name_queries();
    setup.limits.assign(count, options.limit);
    setup.sink = std::move(accumulators);
    auto driver =
        Driver::create(std::make_shared<const QueryAutomaton>(automaton), std::move(setup));
    if (!driver) return std::unexpected(std::move(driver.error()));
    drivers.push_back(std::move(*driver));
    sinks.push_back(accumulators_ptr);
    query_count += count;
  }
  auto engine = std::make_unique<Engine>(std::move(drivers), options.engine);
  return std::unique_ptr<ItemsScan>(new ItemsScan(std::move(engine), std::move(reader),
                                                  std::move(sinks), query_count,
                                                  options.key_value_mode));
}

ItemsScan::ItemsScan(std::unique_ptr<Engine> engine, std::unique_ptr<SourceReader> reader,
                     std::vector<AccumulatorSink*> sinks, std::size_t query_count,
                     bool key_value_mode)
    : scan_(std::move(engine), std::move(reader)),
      sinks_(sinks),
      pending_(std::move(sinks), key_value_mode),
      query_count_(query_count),
      key_value_mode_(key_value_mode) {}

std::vector<ResultRecord> ItemsScan::snapshot(std::optional<std::uint64_t> stopped_at) const {
  std::vector<ResultRecord> records(query_count_);
  std::size_t first = 0;
  for (const AccumulatorSink* sink : sinks_) {
    sink->snapshot(std::span(records).subspan(first, sink->query_count()), stopped_at);
    first += sink->query_count();
  }
  return records;
}

}  // namespace jolvan
