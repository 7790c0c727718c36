// The Arrow type of a typed column, kept from a stream's first batch, and the one thing a
// later batch may change to meet it: an Int column becomes Float, a column without any value
// becomes all-null of the fixed type. Batches of one Arrow stream must share one schema,
// while an undeclared column's type is inferred anew for each batch.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <expected>

#include "table/column_data.h"

namespace jolvan {

struct ColumnShape {
  ColumnKind kind = ColumnKind::Mixed;  // Mixed: the null type (a column without any value)
  std::uint8_t width = 0;               // SmallInt
  std::uint8_t precision = 0;           // Decimal
  std::uint8_t scale = 0;               // Decimal
  std::unique_ptr<ColumnShape> child;   // List

  bool operator==(const ColumnShape& other) const;
};

// The shape `column` exports as. A Mixed column is taken for the null type (one holding values
// is refused by the export anyway).
ColumnShape shape_of(const ColumnData& column);

// Makes `column` export as `shape`, or says why it cannot: a column of another type, an integer
// a double does not hold exactly, values where the first batch had none.
std::expected<void, std::string> conform_column(std::string_view name, ColumnData& column,
                                                const ColumnShape& shape);

}  // namespace jolvan
