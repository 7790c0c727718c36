/*
 * Cuts and joins per-column cell lists and their row offsets, with the last offset marking where
 * completed rows end and an open row's cells begin.
 */
#include "table/row_store.h"

#include <utility>

namespace jolvan {

void RowStoreColumn::drop_completed_rows() {
  cells.keep_from(offsets.back());
  offsets.assign(1, 0);
  offsets.shrink_to_fit();
}

RowStoreColumn::CompletedRows RowStoreColumn::take_completed_rows() {
  CompletedRows completed{std::move(cells), std::move(offsets)};
  // With offsets 0, 2, 5 and seven cells, five leave and two stay.
  cells = completed.cells.split_off(completed.offsets.back());
  offsets.assign(1, 0);
  return completed;
}

bool RowStoreColumn::append_rows(RowStoreColumn& later) {
  bool too_many = false;
  const std::size_t base = cells.size();
  cells.append(std::move(later.cells));
  offsets.reserve(offsets.size() + later.offsets.size() - 1);
  for (std::size_t row = 1; row < later.offsets.size(); ++row) {
    // Shifts by the cells already here: base 4 turns offsets 0, 1, 3 into 5 and 7, the leading 0
    // being skipped.
    const std::size_t end = base + later.offsets[row];
    too_many |= end > UINT32_MAX;
    offsets.push_back(static_cast<std::uint32_t>(end));
  }
  later.offsets.assign(1, 0);
  return too_many;
}

void RowStore::append_rows(RowStore& later) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    too_many_cells |= columns[i].append_rows(later.columns[i]);
  }
  rows += later.rows;
  too_many_cells |= later.too_many_cells;
  later.rows = 0;
}

}  // namespace jolvan
