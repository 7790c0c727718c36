// table() over one large source scanned in parallel byte ranges: each range captures its rows
// into a row store of its own, kept in range order, and once the scan ends the stores are typed
// as one, on as many threads as the run's workers, so the table (rows, their order, every
// column's type) is the serial one. Only runs without a limit are split.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "classification_kernel/kernel.h"
#include "run/multi_source.h"
#include "run/range_merge.h"
#include "run/run_error.h"
#include "source/range_source.h"
#include "table/ranges_end.h"
#include "table/table_run.h"
#include "table/table_spec.h"

namespace jolvan {

// Runs `spec` (which must have no limit) over the ranges of `source` (cut up front or while it
// decodes). Fails with a host failure, OutOfMemory, or a broken invariant. The end holds no
// answer when a column held more cells than a batch can address.
std::expected<TableRangesEnd, MultiSourceFailure> table_in_ranges(
    const TableSpec& spec, RangeSource& source, const KernelDescriptor* kernel, Host& host,
    const RangedRunOptions& options);

}  // namespace jolvan
