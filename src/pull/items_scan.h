// The scan of an items()/kvitems() iterator: compiled queries, each with the stream accumulator
// that feeds the iterator in front of the accumulators the caller asked for, scanned a buffer
// at a time into a queue of pending values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "dfa_core/dfa.h"
#include "accumulate/accumulator.h"
#include "engine/engine.h"
#include "accumulate/result_record.h"
#include "pull/pending_values.h"
#include "pull/pull_scan.h"
#include "source/source_reader.h"

namespace jolvan {

struct ItemsScanOptions {
  // kvitems(): deliver (member key, value) pairs of matched objects instead of values.
  bool key_value_mode = false;
  // The most values each query delivers.
  std::optional<std::uint64_t> limit;
  EngineOptions engine;
};

class ItemsScan {
 public:
  // `automata`: the compiled queries, in chunks of 64. `given`: the accumulators every query
  // carries besides the implicit one (`values`, or `keyed_values` in key-value mode); those of
  // the implicit kind are dropped, and none of them delivers values. Fails only for an
  // automaton with more than 64 queries.
  static std::expected<std::unique_ptr<ItemsScan>, InternalError> create(
      std::span<const QueryAutomaton> automata, std::span<const AccumulatorSpec> given,
      std::unique_ptr<SourceReader> reader, const ItemsScanOptions& options);

  // One pull step (see PullScan::step). The scan must be active.
  std::expected<StepEnd, PullFailure> step() { return scan_.step(pending_); }

  bool has_pending() const { return !pending_.empty(); }
  // The next value to hand out; there must be one.
  PendingValue take_pending() { return pending_.take(); }

  // Stops query `query`; false when there is no such query. Values already pending stay.
  bool stop(std::size_t query) { return scan_.stop_query(query); }

  // Ends an active scan now, closing the reader. Pending values stay.
  void end_early() { scan_.end_early(); }

  // The tallies of every query, in query order, with `stopped_at` in each record.
  std::vector<ResultRecord> snapshot(std::optional<std::uint64_t> stopped_at) const;

  std::size_t query_count() const { return query_count_; }
  bool key_value_mode() const { return key_value_mode_; }
  bool active() const { return scan_.active(); }
  std::uint64_t bytes_scanned() const { return scan_.bytes_scanned(); }
  std::optional<std::uint64_t> bytes_covered() const { return scan_.bytes_covered(); }
  SourceReader* reader() { return scan_.reader(); }

 private:
  ItemsScan(std::unique_ptr<Engine> engine, std::unique_ptr<SourceReader> reader,
            std::vector<AccumulatorSink*> sinks, std::size_t query_count, bool key_value_mode);

  PullScan scan_;
  std::vector<AccumulatorSink*> sinks_;  // owned by the engine's drivers
  PendingValueQueue pending_;
  std::size_t query_count_ = 0;
  bool key_value_mode_ = false;
};

}  // namespace jolvan
