// One large source scanned in parallel byte ranges. Workers take the ranges from one queue in
// order and scan each with a fresh engine; the calling thread merges the finished ranges
// strictly in range order. A range is merged when its cut was valid (the scan of the bytes
// before it ended between two top-level values); otherwise its scan is thrown away and the scan
// before it goes on through its bytes. So every answer, error and partial result is the one a
// serial scan gives. As the merged prefix grows, the calling thread delivers queued values,
// reports progress and checks for interrupts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "run/multi_source.h"
#include "run/multi_source_scan.h"
#include "source/range_source.h"

namespace jolvan {

// What the calling thread does for a ranged run besides the lock and signals (where an error
// aborts the run). Every call but the lock calls is made with the lock held.
class RangedRunHost : public Host {
 public:
  // Hands values queued by the streaming accumulators to their targets, in input order.
  virtual std::expected<void, HostError> deliver_values(std::vector<StreamValues>& streams) = 0;
  // Calls the progress callback with the bytes merged so far and the results over them; true
  // asks the run to stop there.
  virtual std::expected<bool, HostError> report_progress(
      std::uint64_t bytes_scanned, const std::vector<ResultRecord>& results) = 0;
};

// How the cuts of a ranged run turned out.
struct RangedRunStats {
  std::size_t merged = 0;     // ranges whose worker scan was merged
  std::size_t rescanned = 0;  // ranges scanned again across a wrong cut (or by the calling thread)
};

struct RangedRunOptions {
  std::size_t worker_count = 2;  // at least 1
  // The bytes between two progress reports, when a progress callback is set.
  std::optional<std::uint64_t> progress_interval;
  std::chrono::milliseconds signal_check_period = kSignalCheckPeriod;
  RangedRunStats* stats = nullptr;  // filled in when given
};

// Whether every query reads its whole input: no limit, and no query settled by Exists alone.
// Only such runs are split, since the answer of an early stop depends on where it happens.
bool reads_whole_input(const ScanPlan& plan);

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
