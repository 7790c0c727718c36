#include "table/row_store.h"


namespace jolvan {

void RowStoreColumn::drop_completed_rows() {
  cells.keep_from(offsets.back());
  offsets.assign(1, 0);
  offsets.shrink_to_fit();
}

}  // namespace jolvan
