/*
 * Gives each automaton a driver with its own sink and hands every sink its slice of the per-query
 * accumulator lists. A running offset ties the two levels together: queries are numbered within a
 * driver, and the same driver order turns those numbers back into run-wide positions when a
 * snapshot is taken.
 */
#include "accumulate/accumulating_drivers.h"

#include <utility>

namespace jolvan {

AccumulatorSinks::AccumulatorSinks(std::vector<AccumulatorSink*> sinks) : sinks_(std::move(sinks)) {
  for (const AccumulatorSink* sink : sinks_) query_count_ += sink->query_count();
}

std::vector<ResultRecord> AccumulatorSinks::snapshot(
    std::optional<std::uint64_t> stopped_at) const {
  std::vector<ResultRecord> records(query_count_);
  // `first` is where the current driver's queries start: sinks of 64 and 10 queries fill records 0
  // to 63 and 64 to 73.
  std::size_t first = 0;
  for (const AccumulatorSink* sink : sinks_) {
    sink->snapshot(std::span(records).subspan(first, sink->query_count()), stopped_at);
    first += sink->query_count();
  }
  return records;
}

std::expected<AccumulatingDrivers, InternalError> build_accumulating_drivers(
    std::span<const std::shared_ptr<const QueryAutomaton>> automata,
    std::span<const std::vector<AccumulatorSpec>> per_query, std::optional<std::uint64_t> limit) {
  std::vector<Driver> drivers;
  drivers.reserve(automata.size());
  std::vector<AccumulatorSink*> sinks;
  std::size_t first = 0;
  for (const std::shared_ptr<const QueryAutomaton>& automaton : automata) {
    const std::size_t count = automaton->query_texts().size();
    if (first + count > per_query.size()) {
      return std::unexpected(InternalError{"every query needs its list of accumulators"});
    }
    // The sink's states follow the specs query by query, which is the stream order within the
    // chunk.
    auto sink = std::make_unique<AccumulatorSink>(per_query.subspan(first, count));
    // The raw pointer is taken before ownership moves into the setup. Moving a `unique_ptr` leaves
    // the sink at its address, so the pointer lasts as long as the sink's owner.
    sinks.push_back(sink.get());

    DriverSetup setup;
    setup.query_count = count;
    setup.recording_queries = sink->recording_queries();
    setup.member_name_queries = sink->member_name_queries();
    setup.limits.assign(count, limit);
    setup.sink = std::move(sink);
    auto driver = Driver::create(automaton, std::move(setup));
    if (!driver) return std::unexpected(std::move(driver.error()));
    drivers.push_back(std::move(*driver));
    first += count;
  }
  return AccumulatingDrivers{std::move(drivers), AccumulatorSinks(std::move(sinks))};
}

}  // namespace jolvan
