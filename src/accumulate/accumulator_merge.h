// Merging the accumulators of consecutive pieces of one input (a source scanned in ranges):
// the earlier piece's states take in the later piece's, so that they end exactly as one scan
// of both pieces in order would have left them.
#pragma once

#include "accumulate/accumulating_drivers.h"
#include "accumulate/accumulator.h"

namespace jolvan {

// Drops from `later`'s queue of distinct values (values_unique) those `earlier` has already
// seen, so that only first occurrences of the whole input are delivered. Call it before the
// queue is taken.
void drop_values_seen_earlier(AccumulatorState& later, const AccumulatorState& earlier);

// Folds `later` into `earlier`; `later` is left in an unspecified state. Counts add, sets
// unite, value counts keep first-appearance order, extremes follow the fold's replacement
// rule, and sums, means and products fold `later`'s numbers one by one (it must have kept
// them: `keeps_numbers`). Queued values still in `later` go after those of `earlier`.
void merge_later_state(AccumulatorState& earlier, AccumulatorState& later);

// The same for every state of two sink sets built from the same queries.
void drop_values_seen_earlier(const AccumulatorSinks& later, const AccumulatorSinks& earlier);
void merge_later_sinks(const AccumulatorSinks& earlier, const AccumulatorSinks& later);

}  // namespace jolvan
