// One column of a batch of rows with the multi-match policy applied but no typing: at most one
// cell per row, read row by row. Compactly kept integers and strings are handed out through
// one reused value, so reading a row allocates nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "run/run_error.h"
#include "table/cell_list.h"
#include "table/column_typing.h"
#include "table/row_store.h"
#include "values/value.h"

namespace jolvan {

class BatchColumn {
 public:
  // The first `rows` rows of a column whose row r owns cells[offsets[r] .. offsets[r+1]).
  // Fails with the Shape error of policy Error for a row with several cells; `column` is the
  // column's name for that message.
  static std::expected<BatchColumn, RunError> resolve(std::string_view column, CellList cells,
                                                      std::vector<std::uint32_t> offsets,
                                                      std::uint64_t rows, OnMulti policy);

  std::uint64_t rows() const { return rows_; }

  // The cell of `row`, or null when the column matched nothing in it. The caller may move from
  // the value; it stays valid until the next call.
  Value* at(std::uint64_t row);

 private:
  BatchColumn() = default;

  std::uint64_t rows_ = 0;
  // Compact cells: the kept cell of row r is cells_[offsets_[r]] (policy First or a single
  // cell) or cells_[offsets_[r+1] - 1] (policy Last).
  bool compact_ = false;
  bool pick_last_ = false;
  CellList cells_;
  std::vector<std::uint32_t> offsets_;
  Value scratch_;
  // Cells kept as values: one per row after the policy.
  RowCellList resolved_;
};

// The first `rows` completed rows of `store` resolved column by column (`names` gives each
// column's name for the Shape error of policy Error, raised at the first such column); the
// store keeps only the cells of a row still open and counts no rows.
std::expected<std::vector<BatchColumn>, RunError> take_batch_columns(
    RowStore& store, std::span<const std::string> names, std::uint64_t rows, OnMulti policy);

}  // namespace jolvan
