/*
 * Copies the leading rows of a typed column into a new column of the same kind. Fixed-size kinds
 * just take a prefix of their vector, while Str and List first cut the offsets and let the last
 * one kept say how much text or how many child elements to copy. Lists recurse into their child,
 * so nested lists work the same way.
 */
#include "table/column_head.h"

#include <algorithm>
#include <memory>

namespace jolvan {
namespace {

template <typename T>
std::vector<T> first(const std::vector<T>& values, std::uint64_t count) {
  count = std::min<std::uint64_t>(count, values.size());
  return std::vector<T>(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(count));
}

// Rebuilt row by row because null_count has to count the head's nulls alone; if none falls in
// these rows, the head has no bitmap.
Validity validity_head(const Validity& validity, std::uint64_t rows) {
  ValidityBuilder builder;
  for (std::uint64_t row = 0; row < rows; ++row) builder.append(validity.is_valid(row));
  return std::move(builder).finish();
}

}  // namespace

ColumnData column_head(const ColumnData& column, std::uint64_t rows) {
  rows = std::min(rows, column.rows);
  ColumnData head;
  head.kind = column.kind;
  head.rows = rows;
  head.width = column.width;
  head.precision = column.precision;
  head.scale = column.scale;
  if (column.kind != ColumnKind::Mixed) head.validity = validity_head(column.validity, rows);
  switch (column.kind) {
    case ColumnKind::Int:
    case ColumnKind::Timestamp:
    case ColumnKind::SmallInt: head.ints = first(column.ints, rows); break;
    case ColumnKind::Float: head.floats = first(column.floats, rows); break;
    case ColumnKind::Float32: head.floats32 = first(column.floats32, rows); break;
    case ColumnKind::Bool: head.bytes = first(column.bytes, rows); break;
    case ColumnKind::Uuid: head.bytes = first(column.bytes, rows * 16); break;
    case ColumnKind::Decimal: head.decimals = first(column.decimals, rows); break;
    case ColumnKind::Str:
      // Needs the leading 0 in offsets even for zero rows, as back() is read next.
      head.offsets = first(column.offsets, rows + 1);
      head.text = first(column.text, static_cast<std::uint64_t>(head.offsets.back()));
      break;
    // With offsets 0, 2, 2, 5 and two rows asked for, 0, 2, 2 are kept and the child is cut to 2
    // elements.
    case ColumnKind::List:
      head.offsets = first(column.offsets, rows + 1);
      head.child = std::make_unique<ColumnData>(
          column_head(*column.child, static_cast<std::uint64_t>(head.offsets.back())));
      break;
    case ColumnKind::Mixed: head.values = first(column.values, rows); break;
  }
  return head;
}

}  // namespace jolvan
