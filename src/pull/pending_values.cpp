/*
 * Moves completed values out of the accumulators into one first-in, first-out queue. Entries hold
 * the query and key, while the values sit in a separate store that entries refer to by index. That
 * store is cleared only when no entry is left, since clearing it earlier would invalidate the
 * remaining indices.
 */
#include "pull/pending_values.h"

#include <utility>

namespace jolvan {

PendingValueQueue::PendingValueQueue(std::vector<AccumulatorSink*> sinks, bool key_value_mode)
    : sinks_(std::move(sinks)), key_value_mode_(key_value_mode) {}

bool PendingValueQueue::collect() {
  // Values already taken have been handed out: their memory can take the next ones.
  if (entries_.empty()) values_.clear();
  // States number their queries within their own sink: after a sink of 64 queries, query 3 of the
  // next becomes 67.
  std::size_t first_query = 0;
  for (AccumulatorSink* sink : sinks_) {
    for (AccumulatorState& state : sink->states()) collect_from(state, first_query);
    first_query += sink->query_count();
  }
  return !entries_.empty();
}

void PendingValueQueue::collect_from(AccumulatorState& state, std::size_t first_query) {
  const std::size_t query = first_query + state.query;
  if (key_value_mode_) {
    if (state.kind != AccumulatorKind::KeyedValues) return;
    for (auto& [key, value] : state.keyed_queue) {
      // The size before the push is the index the value is about to get.
      entries_.push_back({query, std::move(key), values_.size()});
      values_.push(std::move(value));
    }
    // Clearing keeps the queue's memory for the next buffer.
    state.keyed_queue.clear();
    return;
  }
  if (state.kind != AccumulatorKind::Values || !state.delivers) return;
  for (std::size_t i = 0; i < state.queue.size(); ++i) {
    entries_.push_back({query, {}, values_.size()});
    values_.push(state.queue.take(i));
  }
  state.queue.clear();
}

PendingValue PendingValueQueue::take() {
  // Key and value are moved out before the pop, which destroys the entry `front` refers to.
  Entry& front = entries_.front();
  PendingValue taken{front.query, std::move(front.key), values_.take(front.value)};
  entries_.pop_front();
  return taken;
}

}  // namespace jolvan
