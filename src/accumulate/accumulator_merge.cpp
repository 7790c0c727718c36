/*
 * Joins the accumulator states of two consecutive pieces of an input, with the earlier state
 * taking in the later one. The functions on sink sets pair the states by position and pass each
 * pair to the function that works on single states. For distinct values the order of calls
 * matters: the drop has to run before the merge, because the merge unites the distinct sets and
 * the later piece's own values would then count as seen earlier.
 */
#include "accumulate/accumulator_merge.h"

#include <cstddef>
#include <iterator>
#include <utility>
#include <vector>

#include "containers/grow_safely.h"
#include "text/saturating.h"

namespace jolvan {
namespace {

// An empty `to` takes over the whole buffer by a swap, so no element is moved one by one; either
// way `from` ends up empty.
template <typename T>
void append_moved(std::vector<T>& to, std::vector<T>& from) {
  if (to.empty()) {
    to.swap(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

// Inserts every value of `later` into `earlier`; returns how many were new.
std::uint64_t unite(ValueSet& earlier, ValueSet& later) {
  std::uint64_t added = 0;
  // The iterator steps on before `extract` takes its node out, which would invalidate it. A value
  // `earlier` already holds is destroyed with its node, so `later` is empty after the loop.
  for (auto it = later.begin(); it != later.end();) {
    grow_for_one_more(earlier);
    if (earlier.insert(later.extract(it++)).inserted) ++added;
  }
  return added;
}

// Calls `action(earlier_state, later_state)` for the states at the same place of two sink sets.
template <typename Action>
void for_each_pair(const AccumulatorSinks& earlier, const AccumulatorSinks& later, Action action) {
  const auto& earlier_sinks = earlier.sinks();
  const auto& later_sinks = later.sinks();
  // Surplus sinks or states on either side are passed over without an error.
  for (std::size_t s = 0; s < earlier_sinks.size() && s < later_sinks.size(); ++s) {
    auto earlier_states = earlier_sinks[s]->states();
    auto later_states = later_sinks[s]->states();
    for (std::size_t i = 0; i < earlier_states.size() && i < later_states.size(); ++i) {
      action(earlier_states[i], later_states[i]);
    }
  }
}

}  // namespace

void drop_values_seen_earlier(AccumulatorState& later, const AccumulatorState& earlier) {
  if (later.kind != AccumulatorKind::ValuesUnique || earlier.distinct.empty()) return;
  later.queue.keep_if(
      [&](const QueuedValue& value) { return !earlier.distinct.contains(to_value(value)); });
}

void merge_later_state(AccumulatorState& earlier, AccumulatorState& later) {
  // Only the earlier state's kind is looked at, so both states must be of the same kind.
  switch (earlier.kind) {
    case AccumulatorKind::Count:
      earlier.counter = saturating_add(earlier.counter, later.counter);
      return;
    case AccumulatorKind::CountUnique:
      unite(earlier.distinct, later.distinct);
      return;
    case AccumulatorKind::ValueCounts:
    case AccumulatorKind::Mode:
      for (const auto& [value, count] : later.counts) earlier.counts.add(value, count);
      return;
    case AccumulatorKind::Exists:
      earlier.flag = earlier.flag || later.flag;
      return;
    case AccumulatorKind::Values:
      // The counter is added on its own, not derived from the queue, whose values may already have
      // been taken for delivery.
      earlier.counter = saturating_add(earlier.counter, later.counter);
      earlier.queue.append(std::move(later.queue));
      return;
    case AccumulatorKind::ValuesUnique:
      // Only values new to `earlier` count: with {1, 2} and a counter of 2 before, a later {2, 3}
      // adds one and gives 3.
      earlier.counter = saturating_add(earlier.counter, unite(earlier.distinct, later.distinct));
      earlier.queue.append(std::move(later.queue));
      return;
    case AccumulatorKind::KeyedValues:
      earlier.counter = saturating_add(earlier.counter, later.counter);
      append_moved(earlier.keyed_queue, later.keyed_queue);
      return;
    case AccumulatorKind::Min:
    case AccumulatorKind::Max:
      // The fold keeps the later of equal extremes and lets a NaN give way, so folding the later
      // piece's extreme gives what folding all its numbers would.
      if (later.flag) fold_number(earlier, later.number);
      earlier.skipped = saturating_add(earlier.skipped, later.skipped);
      return;
    case AccumulatorKind::Sum:
    case AccumulatorKind::Mean:
    case AccumulatorKind::Product:
      // Doubles do not add associatively: the later numbers are folded in their order.
      for (const double x : later.numbers) fold_number(earlier, x);
      earlier.skipped = saturating_add(earlier.skipped, later.skipped);
      return;
    case AccumulatorKind::Types:
      earlier.types |= later.types;
      return;
  }
}

void drop_values_seen_earlier(const AccumulatorSinks& later, const AccumulatorSinks& earlier) {
  // The pair is visited earlier first, while the function called takes the later state first,
  // hence the swapped arguments.
  for_each_pair(earlier, later, [](AccumulatorState& earlier_state, AccumulatorState& later_state) {
    drop_values_seen_earlier(later_state, earlier_state);
  });
}

void merge_later_sinks(const AccumulatorSinks& earlier, const AccumulatorSinks& later) {
  for_each_pair(earlier, later, [](AccumulatorState& earlier_state, AccumulatorState& later_state) {
    merge_later_state(earlier_state, later_state);
  });
}

}  // namespace jolvan
