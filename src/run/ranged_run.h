// A query run over one large source scanned in parallel byte ranges (see range_merge.h): each
// range has its own engine and accumulators, merged in range order into the results a serial
// scan gives, errors and partial results included. As the merged prefix grows, the calling
// thread delivers queued values and reports progress.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "run/multi_source.h"
#include "run/multi_source_scan.h"
#include "run/range_merge.h"
#include "source/range_input.h"
#include "source/range_source.h"

namespace jolvan {

// What the calling thread does for a ranged query run besides the lock and signals (where an
// error aborts the run). Every call but the lock calls is made with the lock held.
class RangedRunHost : public Host {
 public:
  // Hands values queued by the streaming accumulators to their targets, in input order.
  virtual std::expected<void, HostError> deliver_values(std::vector<StreamValues>& streams) = 0;
  // Calls the progress callback with the bytes merged so far and the results over them; true
  // asks the run to stop there.
  virtual std::expected<bool, HostError> report_progress(
      std::uint64_t bytes_scanned, const std::vector<ResultRecord>& results) = 0;
};

// Whether every query reads its whole input: no limit, and no query settled by Exists alone.
// Only such runs are split, since the answer of an early stop depends on where it happens.
bool reads_whole_input(const ScanPlan& plan);

// Whether the plan's queries let one big top-level array be cut between its elements (see
// root_array_split.h).
bool splits_between_root_array_elements(const ScanPlan& plan);

// Scans the ranges of `source` (at least one) with workers in batched mode, and returns the
// source's result. The host's lock is held on entry and on return; every worker is joined
// before this returns, and the source is stopped.
std::expected<SourceResult, MultiSourceFailure> run_ranges(RangeSource& source,
                                                           const ScanPlan& plan,
                                                           RangedRunHost& host,
                                                           const RangedRunOptions& options);

// The same over ranges cut up front at `starts` (the first at 0, as plan_range_starts gives
// them), with no more workers than ranges.
std::expected<SourceResult, MultiSourceFailure> run_ranges(const RangeInput& input,
                                                           std::span<const std::uint64_t> starts,
                                                           const ScanPlan& plan,
                                                           RangedRunHost& host,
                                                           const RangedRunOptions& options);

}  // namespace jolvan
