// The drivers of a scan whose matches go to accumulators: one driver per automaton (chunk of
// up to 64 queries) with an AccumulatorSink for its queries, and the fold of all their sinks
// into one result record per query. Query runs and the items()/kvitems() iterators build
// their scans through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "accumulate/accumulator.h"
#include "accumulate/result_record.h"
#include "dfa_core/dfa.h"
#include "engine/driver.h"

namespace jolvan {

// The accumulator sinks of a scan's drivers, in driver order; the drivers own them.
class AccumulatorSinks {
 public:
  AccumulatorSinks() = default;
  explicit AccumulatorSinks(std::vector<AccumulatorSink*> sinks);

  // One record per query of the scan, in query order (see AccumulatorSink::snapshot).
  std::vector<ResultRecord> snapshot(std::optional<std::uint64_t> stopped_at) const;

  std::size_t query_count() const { return query_count_; }
  const std::vector<AccumulatorSink*>& sinks() const { return sinks_; }

 private:
  std::vector<AccumulatorSink*> sinks_;
  std::size_t query_count_ = 0;
};

struct AccumulatingDrivers {
  std::vector<Driver> drivers;
  AccumulatorSinks sinks;
};

// `automata`: the compiled queries in chunks of 64. `per_query`: the accumulators of every
// query of the run, in query order. `limit`: the most matches each query delivers. Fails only
// on a broken invariant (a chunk of more than 64 queries, or too few accumulator lists).
std::expected<AccumulatingDrivers, InternalError> build_accumulating_drivers(
    std::span<const std::shared_ptr<const QueryAutomaton>> automata,
    std::span<const std::vector<AccumulatorSpec>> per_query, std::optional<std::uint64_t> limit);

}  // namespace jolvan
