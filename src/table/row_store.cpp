#include "table/row_store.h"

#include <iterator>
#include <utility>

namespace jolvan {

void RowStoreColumn::drop_completed_rows() {
  std::vector<Value> open_row;
  const auto first_open = cells.begin() + offsets.back();
  open_row.assign(std::make_move_iterator(first_open), std::make_move_iterator(cells.end()));
  cells = std::move(open_row);
  offsets.assign(1, 0);
}

}  // namespace jolvan
