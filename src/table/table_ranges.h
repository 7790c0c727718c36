// table() over one large source scanned in parallel byte ranges: each range captures its rows
// into a row store of its own, the stores join in range order, and the rows are typed once at
// the end, so the table (rows, their order, every column's type) is the serial one. Only runs
// without a limit are split.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "classification_kernel/kernel.h"
#include "run/multi_source.h"
#include "run/range_merge.h"
#include "run/run_error.h"
#include "source/range_input.h"
#include "table/table_run.h"
#include "table/table_spec.h"

namespace jolvan {

// How a ranged table run ended: with the serial answer, or with neither when only the serial
// run can tell it (a column held more cells than a batch can address).
struct TableRangesEnd {
  std::optional<std::expected<ExtractedTable, RunError>> answer;
};

// Runs `spec` (which must have no limit) over `input` in the ranges that begin at `starts`.
// Fails with a host failure, OutOfMemory, or a broken invariant.
std::expected<TableRangesEnd, MultiSourceFailure> table_in_ranges(
    const TableSpec& spec, const RangeInput& input, std::span<const std::uint64_t> starts,
    const KernelDescriptor* kernel, Host& host, const RangedRunOptions& options);

}  // namespace jolvan
