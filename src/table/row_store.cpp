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
  cells = completed.cells.split_off(completed.offsets.back());
  offsets.assign(1, 0);
  return completed;
}

void RowStore::append_rows(RowStore& later) {
  for (std::size_t i = 0; i < columns.size(); ++i) {
    RowStoreColumn& column = columns[i];
    RowStoreColumn& more = later.columns[i];
    const std::size_t base = column.cells.size();
    column.cells.append(std::move(more.cells));
    for (std::size_t row = 1; row < more.offsets.size(); ++row) {
      const std::size_t end = base + more.offsets[row];
      too_many_cells |= end > UINT32_MAX;
      column.offsets.push_back(static_cast<std::uint32_t>(end));
    }
    more.offsets.assign(1, 0);
  }
  rows += later.rows;
  too_many_cells |= later.too_many_cells;
  later.rows = 0;
}

}  // namespace jolvan
