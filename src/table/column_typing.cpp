// Typing one column: inference when nothing is declared, conversion otherwise.
#include <utility>

#include "table/column_typing.h"

namespace jolvan {

std::expected<ColumnData, RunError> type_column(RowCellList cells, DtypeWord dtype,
                                                std::string_view column) {
  if (!dtype.declared()) return infer_column(std::move(cells));
  return convert_column(std::move(cells), dtype, column);
}

}  // namespace jolvan
