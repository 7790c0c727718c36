// describe() over one large source scanned in parallel byte ranges: each range is profiled on
// its own, and the profiles fold into one in range order, which is the serial profile (paths in
// first-seen order, counts, types, distinct counts under the cap, depth, bytes).
#pragma once

#include <cstdint>
#include <expected>

#include "classification_kernel/kernel.h"
#include "profile/description.h"
#include "run/range_merge.h"
#include "run/run_loop.h"
#include "source/range_source.h"

namespace jolvan {

// Profiles the ranges of `source` (cut up front or while it decodes; see run_range_parts) with
// distinct sets capped at `distinct_cap`. Fails like the serial describe (a broken invariant as
// a host error).
std::expected<Description, RunFailure> describe_in_ranges(RangeSource& source,
                                                          std::uint64_t distinct_cap,
                                                          const KernelDescriptor* kernel,
                                                          Host& host,
                                                          const RangedRunOptions& options);

}  // namespace jolvan
