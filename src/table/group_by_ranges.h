// A group-by over one large source scanned in parallel byte ranges: each range folds its rows
// into groups of its own, and the ranges' groups fold into one table in range order, so the
// groups keep their serial first-seen order and every aggregate its serial value. Where the
// serial answer depends on where its batches end (a Shape error met in the rows, the group
// limit passed), the ranged run gives way to the serial run.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "classification_kernel/kernel.h"
#include "run/multi_source.h"
#include "run/range_merge.h"
#include "run/run_error.h"
#include "source/range_source.h"
#include "table/group_by_spec.h"
#include "table/ranges_end.h"
#include "table/table_run.h"

namespace jolvan {

// The size of a group-by's ranges. Ranges well below the default keep every worker busy to the
// end of the input; the price is a little more merging on the calling thread, where each range
// costs in proportion to its groups and their distinct values.
inline constexpr std::uint64_t kGroupByRangeBytes = 12 * 1024 * 1024;

// Runs `spec` over the ranges of `source` (cut up front or while it decodes; see
// run_range_parts). Fails with a host failure, OutOfMemory, or a broken invariant; a failure of
// the group-by itself is an answer, and the end holds none when only the serial run can tell.
std::expected<TableRangesEnd, MultiSourceFailure> group_by_in_ranges(
    const GroupBySpec& spec, RangeSource& source, const KernelDescriptor* kernel, Host& host,
    const RangedRunOptions& options);

}  // namespace jolvan
