// One large source scanned in parallel byte ranges. Workers take the ranges (cut up front, or
// while a compressed source decodes) from one queue in order and scan each with a fresh part of
// the client; the calling thread merges the finished ranges strictly in range order. A range
// is merged when its cut was valid (the scan of the bytes before it ended between two
// top-level values); otherwise its part is thrown away and the part before it goes on through
// its bytes. So every answer and error is the one a serial scan gives. Meanwhile the calling
// thread checks for interrupts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "run/multi_source.h"
#include "run/range_part.h"
#include "source/range_input.h"
#include "source/range_source.h"

namespace jolvan {

// How the cuts of a ranged run turned out.
struct RangedRunStats {
  std::size_t merged = 0;     // ranges whose worker scan was merged
  std::size_t rescanned = 0;  // ranges scanned again across a wrong cut (or by the calling thread)
};

struct RangedRunOptions {
  std::size_t worker_count = 2;  // at least 1
  // The bytes between two progress reports, when a progress callback is set (for clients that
  // report progress).
  std::optional<std::uint64_t> progress_interval;
  std::chrono::milliseconds signal_check_period = kSignalCheckPeriod;
  RangedRunStats* stats = nullptr;  // filled in when given
  // The ranges cut one top-level array between its elements (plan_root_array_element_starts):
  // every range after the first starts inside the array (for clients that support it).
  bool cuts_between_root_array_elements = false;
};

// Scans the ranges of `source` (at least one; known up front or produced while it decodes) with
// the parts of `client`, until the client holds its answer (success) or the run fails on the
// host's side, runs out of memory, or breaks an invariant. The host's lock is held on entry and
// on return; every worker is joined, and the source stopped, before this returns.
std::expected<void, MultiSourceFailure> run_range_parts(RangeSource& source,
                                                        RangeClient& client, Host& host,
                                                        const RangedRunOptions& options);

// The same over `input` in the ranges that begin at `starts` (the first at 0, as
// plan_range_starts gives them), with no more workers than ranges.
std::expected<void, MultiSourceFailure> run_range_parts(const RangeInput& input,
                                                        std::span<const std::uint64_t> starts,
                                                        RangeClient& client, Host& host,
                                                        const RangedRunOptions& options);

}  // namespace jolvan
