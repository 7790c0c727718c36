// The rows kept since the last finished batch: per column the matched cells of every row in
// row order, and 32-bit row offsets (row r owns cells offsets[r] .. offsets[r+1]).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "table/cell_list.h"

namespace jolvan {

struct RowStoreColumn {
  // Cells of completed rows, then the cells already captured inside a row still open.
  CellList cells;
  std::vector<std::uint32_t> offsets{0};

  // Forgets every completed row; the cells of the row still open stay.
  void drop_completed_rows();

  // Hands over the completed rows (cells and offsets); the cells of the row still open stay.
  struct CompletedRows {
    CellList cells;
    std::vector<std::uint32_t> offsets;
  };
  CompletedRows take_completed_rows();

  // Appends the rows of `later` (the same column of the bytes after this one's), which must
  // hold no row still open; `later` is left empty. True when a cell's offset no longer fits
  // 32 bits.
  bool append_rows(RowStoreColumn& later);
};

struct RowStore {
  std::vector<RowStoreColumn> columns;
  std::uint64_t rows = 0;
  // A column collected more cells than 32-bit offsets can address; the rows are then unusable.
  bool too_many_cells = false;

  explicit RowStore(std::size_t column_count) : columns(column_count) {}

  // Appends the completed rows of `later` (a store of the same columns filled from the bytes
  // after this one's), which must hold no row still open; `later` is left empty.
  void append_rows(RowStore& later);

  // A row completed: every cell captured since the previous row is its own.
  void complete_row() {
    for (RowStoreColumn& column : columns) {
      const std::size_t cells = column.cells.size();
      too_many_cells |= cells > UINT32_MAX;
      column.offsets.push_back(static_cast<std::uint32_t>(cells));
    }
    ++rows;
  }
};

}  // namespace jolvan
