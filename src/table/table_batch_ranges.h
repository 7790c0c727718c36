// Batches of a table (as table_batches() and the file writers take them) over one large source
// scanned in parallel byte ranges. Each range keeps the rows every buffer completed; the calling
// thread replays the serial run's batches from them in range order (a batch ends at the first
// end of a serial buffer where it holds batch_rows rows, and at the end of the input), and
// types each batch on its own as the serial run does. So every batch (its rows, their order,
// every column's type) is the serial one, and a failure comes after exactly the serial batches.
// Only runs without a limit are split.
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

// Takes the batches in order on the calling thread, without the host's lock (`control` takes
// it). False stops the run (the consumer then holds the reason).
class TableBatchConsumer {
 public:
  virtual ~TableBatchConsumer() = default;
  virtual bool take(ExtractedTable batch, RangeRunControl& control) = 0;
};

// How a ranged batch run ended: every batch taken (`error` empty), a batch refused by the
// consumer (`stopped`), or the serial run's error after the batches before it. `gave_way`:
// only the serial run can tell what follows (a batch came near the cells it can address); the
// batches taken so far are the serial ones.
struct TableBatchesEnd {
  std::optional<RunError> error;
  bool stopped = false;
  bool gave_way = false;
};

// Runs `spec` (which must have no limit and must have started as a serial run) over `input`
// in the ranges that begin at `starts`, handing `consumer` batches of `batch_rows` rows. Fails
// with a host failure, OutOfMemory or a broken invariant.
std::expected<TableBatchesEnd, MultiSourceFailure> table_batches_in_ranges(
    const TableSpec& spec, const RangeInput& input, std::span<const std::uint64_t> starts,
    std::uint64_t batch_rows, const KernelDescriptor* kernel, TableBatchConsumer& consumer,
    Host& host, const RangedRunOptions& options);

}  // namespace jolvan
