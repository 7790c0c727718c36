// The first rows of a typed column as a column of their own, copied: what a preview of a large
// table converts instead of the whole column.
#pragma once

#include <cstdint>

#include "table/column_data.h"

namespace jolvan {

// A copy of the first min(rows, column.rows) rows of `column`, of the same kind.
ColumnData column_head(const ColumnData& column, std::uint64_t rows);

}  // namespace jolvan
