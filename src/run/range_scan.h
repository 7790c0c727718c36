// The scan of one byte range of a source split for a parallel scan: the range is read in
// buffers that end where the serial reader's end (and at the range's end), so that an error
// carries the snippet the serial scan would have cut from its buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "run/multi_source_scan.h"
#include "run/scan_step.h"
#include "source/range_input.h"

namespace jolvan {

// One range, scanned by its own engine and accumulators (or rescanned by the engine of the
// range before it, when the cut between them turns out to be wrong).
struct RangeScan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::unique_ptr<AccumulatorScan> scan;  // null when memory ran out building it
  std::optional<SourceFailure> failure;   // the first failure in the range, if any
  bool stopped = false;                   // the run was aborted before the range's end
};

// A fresh scan of [start, end) whose engine counts offsets from `start` and whose numeric
// accumulators keep their numbers for the merge.
std::unique_ptr<AccumulatorScan> build_range_scan(const ScanPlan& plan, std::uint64_t start);

// Scans [start, end) of `input` through `scan`, whose engine must stand at `start`, until the
// range ends, a failure (kept in `failure`) or `abort` (checked between buffers: returns false).
bool scan_byte_range(AccumulatorScan& scan, const RangeInput& input, std::uint64_t start,
                     std::uint64_t end, std::vector<std::uint8_t>& scratch,
                     const std::atomic<bool>& abort, std::optional<SourceFailure>& failure);

}  // namespace jolvan
