// One extraction: the engine with the column drivers and the row-anchor driver, the reader of
// the single source and the row store. A step scans until a batch of rows is ready (or the
// limit or the end of the source is reached); finishing a batch types its columns.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "classification_kernel/kernel.h"
#include "run/run_error.h"
#include "engine/run_mode.h"
#include "pull/pull_scan.h"
#include "source/source_reader.h"
#include "table/batch_column.h"
#include "table/column_data.h"
#include "table/row_capture.h"
#include "table/row_store.h"
#include "table/table_spec.h"

namespace jolvan {

// A finished batch of typed columns.
struct ExtractedTable {
  std::vector<std::string> names;
  std::vector<ColumnData> columns;
  std::uint64_t rows = 0;
  // Set only when the limit stopped the scan before the end of the source: the source bytes
  // consumed.
  std::optional<std::uint64_t> bytes_covered;
};

// A finished batch left untyped: per column, each row's cell after the multi-match policy.
struct CellBatch {
  std::vector<RowCellList> columns;
  std::uint64_t rows = 0;
};

struct TableRunOptions {
  RunMode mode = RunMode::Batched;
  const KernelDescriptor* kernel = nullptr;  // null: the process's active kernel
  // A step returns once the store holds this many rows (checked after each buffer).
  std::uint64_t batch_rows = UINT64_MAX;
  // A step also returns (Paused) after the buffer at which it has scanned this many bytes, so
  // that a caller that reads a whole source in one batch can check for interrupts in between.
  std::uint64_t pause_bytes = UINT64_MAX;
};

// The first `rows` rows of a stored column as one typed column (its declared dtype, then the
// multi-match policy); the cells of a row still open stay in the store. Fails with a Shape
// error at the first row that does not fit.
std::expected<ColumnData, RunError> type_stored_column(RowStoreColumn& stored, std::uint64_t rows,
                                                       DtypeWord dtype, const std::string& name,
                                                       OnMulti on_multi);

// The first `rows` stored rows typed column by column (declared dtypes, then the multi-match
// policy); the store drops its completed rows. Fails with a Shape error at the first row that
// does not fit, in column order.
std::expected<ExtractedTable, RunError> type_stored_rows(RowStore& store, std::uint64_t rows,
                                                         std::span<const std::string> names,
                                                         std::span<const DtypeWord> dtypes,
                                                         OnMulti on_multi);

// The first `rows` stored rows with each column's multi-match policy applied but no typing,
// and the store left with only the cells of a row still open (also on failure). Fails with the
// Shape error of on_multi "error" at the first column, in column order, with a row of several
// cells (its index then left in `failed_column`, when given).
std::expected<CellBatch, RunError> take_stored_cells(RowStore& store, std::uint64_t rows,
                                                     std::span<const std::string> names,
                                                     OnMulti on_multi,
                                                     std::size_t* failed_column = nullptr);

class TableRun {
 public:
  // Paused only comes from runs started with a pause_bytes: the step scanned that many bytes
  // without filling a batch, and the next step goes on where it stopped.
  enum class StepEnd : std::uint8_t { BatchReady, SourceEnded, Paused };

  // Checks the TableSpec's columns, compiles the column queries (chunks of 64) and the rows path,
  // checks the declared names. Fails with InvalidInput or QueryCompile.
  static std::expected<std::unique_ptr<TableRun>, RunError> start(
      const TableSpec& spec, std::unique_ptr<SourceReader> reader, const TableRunOptions& options);

  ~TableRun();
  TableRun(const TableRun&) = delete;
  TableRun& operator=(const TableRun&) = delete;

  // Reads and scans buffers until the store holds at least batch_rows rows, the limit is
  // reached (the reader is then closed) or the source ends. SourceEnded when nothing is left to
  // finish. Fails with SourceRead, Incomplete or Corrupted.
  std::expected<StepEnd, RunError> step();

  // Types the stored rows (at most the remaining limit) and empties the store. Fails with a
  // Shape error at the first row that does not fit, in column order.
  std::expected<ExtractedTable, RunError> finish_batch();

  // The same batch without typing: every cell keeps its JSON value. Fails with the Shape error
  // of a column that matched several times in one row under on_multi "error".
  std::expected<CellBatch, RunError> finish_batch_cells();
  // The stored rows (at most the remaining limit) with each column's multi-match policy
  // applied but no typing, in column order; empties the store. Fails with the Shape error of
  // on_multi "error" at the first column, in column order, with a row of several cells.
  std::expected<std::vector<BatchColumn>, RunError> take_batch();

  // The reader while the scan is active or after it failed reading; null otherwise.
  SourceReader* reader() { return scan_ ? scan_->reader() : nullptr; }
  std::uint64_t stored_rows() const { return store_.rows; }
  bool ended() const { return ended_; }

 private:
  TableRun(const TableSpec& spec, const TableRunOptions& options);

  // The rows a finished batch holds: the stored rows, at most the remaining limit.
  std::uint64_t batch_row_count() const;
  // Whether the current step has scanned pause_bytes since it began.
  bool pause_due() const;
  // Counts a batch of `rows` rows as handed out (the columns have dropped their rows).
  void end_batch(std::uint64_t rows);

  // Told after every buffer: whether a step may return.
  class BatchWatch;

  RowStore store_;
  RowCompletion row_hook_;
  std::unique_ptr<PullScan> scan_;
  std::unique_ptr<BatchWatch> watch_;
  std::vector<std::string> names_;
  std::vector<DtypeWord> dtypes_;
  OnMulti on_multi_ = OnMulti::Error;
  std::uint64_t batch_rows_ = UINT64_MAX;
  std::uint64_t pause_bytes_ = UINT64_MAX;
  std::uint64_t step_start_ = 0;  // bytes scanned when the current step began
  std::optional<std::uint64_t> remaining_;
  bool ended_ = false;
  bool stopped_by_limit_ = false;
  std::optional<std::uint64_t> bytes_covered_;
};

}  // namespace jolvan
