// The queue of values an items()/kvitems() iterator has yet to hand out, filled a buffer at a
// time from the stream accumulator that every query of such an iterator carries.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <vector>

#include "accumulate/accumulator.h"
#include "accumulate/value_queue.h"
#include "values/value.h"
#include "pull/pull_scan.h"

namespace jolvan {

struct PendingValue {
  std::size_t query = 0;  // the query's index among all the iterator's queries
  std::string key;        // key-value mode: the decoded member name; empty otherwise
  QueuedValue value;      // a scalar's raw text stays valid until the next collect()
};

// Collecting takes the queued values accumulator by accumulator in query order, so the values
// of one buffer come grouped by query, each query's in the order they completed.
class PendingValueQueue final : public PullOutput {
 public:
  // `sinks`: the accumulator sinks of the scan's drivers, in driver order. In key-value mode
  // the queues of `keyed_values` accumulators are taken, otherwise those of delivering
  // `values` accumulators.
  PendingValueQueue(std::vector<AccumulatorSink*> sinks, bool key_value_mode);

  bool collect() override;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }
  // The oldest entry, removed from the queue. The queue must not be empty.
  PendingValue take();

 private:
  void collect_from(AccumulatorState& state, std::size_t first_query);

  struct Entry {
    std::size_t query;
    std::string key;
    std::size_t value;  // index in values_
  };

  std::vector<AccumulatorSink*> sinks_;
  bool key_value_mode_ = false;
  std::deque<Entry> entries_;
  // The values of the entries; emptied (its memory kept) once every entry has been taken.
  ValueQueue values_;
};

}  // namespace jolvan
