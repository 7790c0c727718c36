// What table_batches() and the parquet and CSV writers share: the batch_rows= check, the start
// of a TableRun that returns a chunk every batch_rows rows, and the stepping of one chunk with
// the interpreter lock released.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "python/python_api.h"
#include "python/table_arguments.h"
#include "table/table_run.h"

namespace jolvan::python {

inline constexpr std::uint64_t kDefaultBatchRows = 65536;

// batch_rows=: a count, 65536 when not given, at least 1.
bool read_batch_rows(PyObject* batch_rows, std::uint64_t& out);

// Opens the request's single source and starts the run. Null with an exception set on failure.
std::unique_ptr<TableRun> start_batched_run(TableRequest& request, std::uint64_t batch_rows);

// The same, and for a request without a limit the ranges of a large plain file or bytes to be
// scanned in parallel instead (see open_table_source), as `rule` allows.
struct BatchedStart {
  std::unique_ptr<TableRun> run;  // null with an exception set on failure
  std::optional<SourceRanges> ranged;
};
BatchedStart start_batched_run_or_ranges(TableRequest& request, std::uint64_t batch_rows,
                                         const SplitRule& rule);

// The next chunk: the run is stepped and the batch finished with the lock released. Nothing
// once the source has ended with no row stored. Call with the lock held.
std::expected<std::optional<ExtractedTable>, RunError> next_chunk(TableRun& run);

}  // namespace jolvan::python
