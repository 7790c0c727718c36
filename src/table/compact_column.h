// Typing a column straight from compactly kept cells (all integers or all strings) when the
// result is plainly an Int or Str column; the general path over JSON values gives the same.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "table/cell_list.h"
#include "table/column_data.h"
#include "table/column_typing.h"
#include "table/dtype.h"

namespace jolvan {

// Whether cells kept compactly in `form` (Integers or Strings) take the column's declaration
// as they stand: none, or int64 for integers and str for strings.
bool compact_form_fits(CellList::Form form, DtypeWord dtype);

// Nothing when the general path is needed: cells kept as values, a declaration other than the
// cells' own type, or a row with several cells under on_multi "error" or "list".
std::optional<ColumnData> type_compact_column(const CellList& cells,
                                              std::span<const std::uint32_t> offsets,
                                              std::uint64_t rows, DtypeWord dtype,
                                              OnMulti on_multi);

}  // namespace jolvan
