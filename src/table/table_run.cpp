/*
 * Scans one source into a row store and hands the rows out in batches. start() wires the engine to
 * the store and the row hook; step() scans until the watch asks for a stop or the source ends; a
 * finishing call then empties the store and lowers the remaining limit. Callers alternate the two
 * until step() reports SourceEnded, and may step again directly after Paused. The free functions
 * do the column work on a store, with or without typing, and leave the cells of an open row for
 * the next batch.
 */
#include "table/table_run.h"

#include <algorithm>
#include <span>
#include <utility>

#include "engine/engine.h"
#include "run/failure_error.h"
#include "table/compact_column.h"
#include "table/table_engine.h"
#include "table/table_error.h"

namespace jolvan {

class TableRun::BatchWatch final : public PullOutput {
 public:
  explicit BatchWatch(TableRun& run) : run_(run) {}
  bool collect() override {
    // Only says that the scan should stop; step() looks at the store again to learn which of these
    // conditions held, and its order of checks decides the outcome.
    return run_.store_.too_many_cells || run_.store_.rows >= run_.batch_rows_ ||
           (run_.remaining_ && run_.store_.rows >= *run_.remaining_) || run_.pause_due();
  }

 private:
  TableRun& run_;
};

namespace {

// The first `rows` rows of a stored column reduced to at most one cell each by the multi-match
// policy; the cells of a row still open stay in the store.
std::expected<RowCellList, RunError> resolve_stored_column(RowStoreColumn& stored,
                                                           std::uint64_t rows,
                                                           const std::string& name,
                                                           OnMulti on_multi) {
  std::vector<Value> values = stored.cells.take_values();
  // The cells of a row still open go back to the store.
  for (std::size_t cell = stored.offsets.back(); cell < values.size(); ++cell) {
    // With offsets 0, 2, 3 and five values, values 3 and 4 go back and become the first cells of
    // the next batch.
    stored.cells.push_value(std::move(values[cell]));
  }
  std::vector<std::uint32_t> completed = std::move(stored.offsets);
  // A single zero offset means no completed rows, so the cells just put back count as the open
  // row's.
  stored.offsets.assign(1, 0);
  auto cells = resolve_on_multi(name, values, completed, rows, on_multi);
  std::vector<Value>().swap(values);
  return cells;
}

}  // namespace

std::expected<ColumnData, RunError> type_stored_column(RowStoreColumn& stored, std::uint64_t rows,
                                                       DtypeWord dtype, const std::string& name,
                                                       OnMulti on_multi) {
  // The compact form is tried first; when it gives no result, the general path below resolves the
  // same stored cells to one value a row and types those.
  if (auto compact = type_compact_column(stored.cells, stored.offsets, rows, dtype, on_multi)) {
    return std::move(*compact);
  }
  auto cells = resolve_stored_column(stored, rows, name, on_multi);
  if (!cells) return std::unexpected(std::move(cells.error()));
  return type_column(std::move(*cells), dtype, name);
}

// `row_hook_` is built from `store_`, so `store_` has to stay declared before it.
TableRun::TableRun(const TableSpec& spec, const TableRunOptions& options)
    : store_(spec.columns.size()),
      row_hook_(store_),
      dtypes_(column_dtypes(spec)),
      on_multi_(spec.on_multi),
      batch_rows_(options.batch_rows),
      pause_bytes_(options.pause_bytes),
      remaining_(spec.limit) {
  for (const ColumnSpec& column : spec.columns) names_.push_back(column.name);
}

// Defined here because destroying `watch_` needs the complete BatchWatch, which the header only
// declares.
TableRun::~TableRun() = default;

std::expected<std::unique_ptr<TableRun>, RunError> TableRun::start(
    const TableSpec& spec, std::unique_ptr<SourceReader> reader, const TableRunOptions& options) {
  auto queries = TableQueries::compile(spec);
  if (!queries) return std::unexpected(std::move(queries.error()));
  // The run is allocated before the engine is built, because the engine refers to its store and
  // row hook, which must keep their addresses.
  std::unique_ptr<TableRun> run(new TableRun(spec, options));
  auto engine = queries->build_engine(run->store_, run->row_hook_, options.mode, options.kernel);
  if (!engine) return std::unexpected(std::move(engine.error()));
  run->scan_ = std::make_unique<PullScan>(std::move(*engine), std::move(reader));
  run->watch_ = std::make_unique<BatchWatch>(*run);
  return run;
}

std::expected<TableRun::StepEnd, RunError> TableRun::step() {
  // After the end, rows not yet handed out still make a batch; SourceEnded comes once the store
  // holds none.
  const auto ready = [this] { return store_.rows == 0 ? StepEnd::SourceEnded : StepEnd::BatchReady; };
  if (ended_) return ready();
  // Must be set before scanning, as pause_due() measures the step's bytes from here.
  step_start_ = scan_->bytes_scanned();
  auto stepped = scan_->step(*watch_);
  if (!stepped) {
    ended_ = true;
    return std::unexpected(run_error_of(stepped.error()));
  }
  // Checked before the end of the source, so that an overflow in the last buffer is refused too.
  if (store_.too_many_cells) {
    // Row offsets are 32-bit: rather than wrap and mix rows up, refuse the batch.
    ended_ = true;
    scan_->end_early();
    return std::unexpected(table_error(
        RunError::Kind::InvalidInput,
        "a column matched more than 4294967295 values in one batch; read the source with a "
        "limit or in smaller batches"));
  }
  // When the source ends here, `stopped_by_limit_` stays false even if the limit was reached, and
  // the table gets no `bytes_covered`.
  if (*stepped != jolvan::StepEnd::Queued) {
    ended_ = true;
    return ready();
  }
  if (remaining_ && store_.rows >= *remaining_) {
    // The limit is reached: stop reading, and keep where the scan stopped.
    scan_->end_early();
    ended_ = true;
    stopped_by_limit_ = true;
    bytes_covered_ = scan_->bytes_covered();
    return StepEnd::BatchReady;
  }
  // A full batch wins over a pause. With batch_rows 1000, 1200 rows give BatchReady even if
  // pause_bytes was also passed; 700 rows give Paused and stay stored for the next step.
  return store_.rows >= batch_rows_ ? StepEnd::BatchReady : StepEnd::Paused;
}

bool TableRun::pause_due() const {
  return scan_->bytes_scanned() - step_start_ >= pause_bytes_;
}

std::uint64_t TableRun::batch_row_count() const {
  // The scan stops between buffers, so the store can pass the limit: with 12 rows stored and 10
  // remaining, the batch has 10.
  return remaining_ ? std::min(store_.rows, *remaining_) : store_.rows;
}

void TableRun::end_batch(std::uint64_t rows) {
  store_.rows = 0;
  // Cannot wrap as long as `rows` comes from batch_row_count(), which is at most the remaining
  // limit.
  if (remaining_) *remaining_ -= rows;
}

std::expected<CellBatch, RunError> take_stored_cells(RowStore& store, std::uint64_t rows,
                                                     std::span<const std::string> names,
                                                     OnMulti on_multi,
                                                     std::size_t* failed_column) {
  CellBatch batch;
  batch.rows = rows;
  for (std::size_t i = 0; i < store.columns.size(); ++i) {
    auto cells = resolve_stored_column(store.columns[i], rows, names[i], on_multi);
    // Done before the result is checked, so a column that fails drops its completed rows as well.
    store.columns[i].drop_completed_rows();
    if (!cells) {
      if (failed_column != nullptr) *failed_column = i;
      // Columns not reached yet drop their rows too; otherwise they would start the next batch
      // with rows that the earlier columns no longer have.
      for (std::size_t later = i + 1; later < store.columns.size(); ++later) {
        store.columns[later].drop_completed_rows();
      }
      return std::unexpected(std::move(cells.error()));
    }
    batch.columns.push_back(std::move(*cells));
  }
  return batch;
}

std::expected<CellBatch, RunError> TableRun::finish_batch_cells() {
  auto batch = take_stored_cells(store_, batch_row_count(), names_, on_multi_);
  if (!batch) return batch;
  end_batch(batch->rows);
  return batch;
}

std::expected<ExtractedTable, RunError> type_stored_rows(RowStore& store, std::uint64_t rows,
                                                         std::span<const std::string> names,
                                                         std::span<const DtypeWord> dtypes,
                                                         OnMulti on_multi) {
  ExtractedTable table;
  table.names.assign(names.begin(), names.end());
  table.rows = rows;
  // `names` and `dtypes` are indexed by column, so both need an entry for every column of the
  // store.
  for (std::size_t i = 0; i < store.columns.size(); ++i) {
    auto typed = type_stored_column(store.columns[i], rows, dtypes[i], names[i], on_multi);
    if (!typed) return std::unexpected(std::move(typed.error()));
    table.columns.push_back(std::move(*typed));
    // What is left of the cells goes at once, except those of a row still open.
    store.columns[i].drop_completed_rows();
  }
  return table;
}

std::expected<ExtractedTable, RunError> TableRun::finish_batch() {
  // Read before end_batch(), which sets the stored row count to zero and lowers the limit.
  const std::uint64_t rows = batch_row_count();
  auto table = type_stored_rows(store_, rows, names_, dtypes_, on_multi_);
  if (!table) return table;
  end_batch(rows);
  if (stopped_by_limit_) table->bytes_covered = bytes_covered_;
  return table;
}

std::expected<std::vector<BatchColumn>, RunError> TableRun::take_batch() {
  std::uint64_t rows = store_.rows;
  if (remaining_) rows = std::min(rows, *remaining_);
  auto batch = take_batch_columns(store_, names_, rows, on_multi_);
  if (!batch) return batch;
  // The limit is lowered only after the batch was taken; a failed call leaves it as it was.
  if (remaining_) *remaining_ -= rows;
  return batch;
}

}  // namespace jolvan
