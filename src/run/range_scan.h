// The scan of one byte range of a source split for a parallel scan: the range is read in
// buffers that end where the serial reader's end (and at the range's end), so that an error
// carries the snippet the serial scan would have cut from its buffer.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "run/range_part.h"
#include "run/scan_step.h"
#include "source/range_input.h"

namespace jolvan {

// One range, scanned by its own part (or rescanned by the part of the range before it, when
// the cut between them turns out to be wrong).
struct RangeScan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::unique_ptr<RangePart> part;      // null when memory ran out building it
  std::optional<SourceFailure> failure;  // the first failure in the range, if any
  bool stopped = false;                  // the run was aborted before the range's end
};

// Scans [start, end) of `input` through `part`, whose engine must stand at `start`, until the
// range ends, a failure (kept in `failure`) or `abort` (checked between buffers: returns false).
bool scan_byte_range(RangePart& part, const RangeInput& input, std::uint64_t start,
                     std::uint64_t end, std::vector<std::uint8_t>& scratch,
                     const std::atomic<bool>& abort, std::optional<SourceFailure>& failure);

}  // namespace jolvan
