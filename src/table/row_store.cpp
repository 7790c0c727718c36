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

}  // namespace jolvan
