/*
 * Builds validity bitmaps lazily and provides small helpers for typed columns. While no null has
 * come, ValidityBuilder only counts rows; the first null creates the bitmap and fills in the rows
 * before it.
 */
#include "table/column_data.h"

#include <utility>

namespace jolvan {

// With eight valid rows and then a null, two bytes are made: 0xFF for rows 0 to 7, and 0 for the
// byte holding row 8.
void ValidityBuilder::append(bool valid) {
  if (!valid && null_count_ == 0) {
    // The first null row: every row before it was valid.
    bits_.assign((rows_ >> 3) + 1, 0);
    for (std::uint64_t row = 0; row < rows_; ++row) bits_[row >> 3] |= std::uint8_t(1u << (row & 7));
  }
  if (null_count_ != 0 || !valid) {
    // A fresh byte starts at every eighth row. A null needs no write, since new bytes are zero.
    if ((rows_ >> 3) >= bits_.size()) bits_.push_back(0);
    if (valid) {
      bits_[rows_ >> 3] |= std::uint8_t(1u << (rows_ & 7));
    } else {
      ++null_count_;
    }
  }
  ++rows_;
}

Validity ValidityBuilder::finish() && {
  Validity validity;
  if (null_count_ != 0) {
    // Rounds up to whole bytes, so 9 rows take 2.
    bits_.resize((rows_ + 7) >> 3, 0);
    validity.bits = std::move(bits_);
    validity.null_count = null_count_;
  }
  return validity;
}

std::string_view column_type_name(const ColumnData& column) {
  switch (column.kind) {
    case ColumnKind::Int: return "int64";
    case ColumnKind::Float: return "float64";
    case ColumnKind::Bool: return "bool";
    case ColumnKind::Str: return "str";
    case ColumnKind::Timestamp: return "timestamp";
    case ColumnKind::Uuid: return "uuid";
    case ColumnKind::SmallInt:
      return column.width == 0 ? "int8" : column.width == 1 ? "int16" : "int32";
    case ColumnKind::Float32: return "float32";
    case ColumnKind::Decimal: return "decimal";
    case ColumnKind::List: return "list";
    case ColumnKind::Mixed: return "object";
  }
  return "object";
}

ColumnData absent_column(std::uint64_t rows) {
  ColumnData column;
  column.kind = ColumnKind::Mixed;
  column.rows = rows;
  column.values.resize(rows);
  return column;
}

}  // namespace jolvan
