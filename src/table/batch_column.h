// One column of a batch of rows with the multi-match policy applied but no typing: at most one
// cell per row, read row by row. Compactly kept integers and strings are read in place, as an
// integer or a borrowed text, so reading a row builds no value and allocates nothing.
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
#include "values/number.h"
#include "values/value.h"
#include "values/value_lookup.h"

namespace jolvan {

// A row's cell of a batch column: nothing, an integer or a (decoded) string read in place, or
// a cell kept as a JSON value. Borrowed: valid until the column changes.
struct BatchCell {
  enum class Kind : std::uint8_t { Missing, Integer, String, Held };
  Kind kind = Kind::Missing;
  std::int64_t integer = 0;  // Integer
  std::string_view text;     // String
  Value* value = nullptr;    // Held; the reader may move from it
};

// A cell read in place as a lookup key that hashes and compares like its value (Missing as
// null); an integer's Number is kept in `number`. Not for held cells.
ScalarKey scalar_key(const BatchCell& cell, Number& number);

// The cell's hash, as hash_value gives it for the cell's value (null for Missing).
std::size_t hash_cell(const BatchCell& cell);

// Whether the cell's value (null for Missing) equals `value`.
bool cell_equals(const BatchCell& cell, const Value& value);

// The cell as a value of its own (null for Missing); a held value is moved out.
Value take_cell_value(const BatchCell& cell);

class BatchColumn {
 public:
  // The first `rows` rows of a column whose row r owns cells[offsets[r] .. offsets[r+1]).
  // Fails with the Shape error of policy Error for a row with several cells; `column` is the
  // column's name for that message.
  static std::expected<BatchColumn, RunError> resolve(std::string_view column, CellList cells,
                                                      std::vector<std::uint32_t> offsets,
                                                      std::uint64_t rows, OnMulti policy);

  std::uint64_t rows() const { return rows_; }

  // The cell of `row` (Missing when the column matched nothing in it).
  BatchCell cell(std::uint64_t row);

 private:
  BatchColumn() = default;

  std::uint64_t rows_ = 0;
  // Compact cells: the kept cell of row r is cells_[offsets_[r]] (policy First or a single
  // cell) or cells_[offsets_[r+1] - 1] (policy Last).
  bool compact_ = false;
  bool pick_last_ = false;
  CellList cells_;
  std::vector<std::uint32_t> offsets_;
  // Cells kept as values: one per row after the policy.
  RowCellList resolved_;
};

// The first `rows` completed rows of `store` resolved column by column (`names` gives each
// column's name for the Shape error of policy Error, raised at the first such column); the
// store keeps only the cells of a row still open and counts no rows.
std::expected<std::vector<BatchColumn>, RunError> take_batch_columns(
    RowStore& store, std::span<const std::string> names, std::uint64_t rows, OnMulti policy);

}  // namespace jolvan
