/*
 * Turns compactly kept integers or strings into an Int or Str column without going through JSON
 * values. All the reasons to decline are checked before anything is built, and cells is only read,
 * so a caller that gets nothing back can still hand the same cells to the general path.
 */
#include "table/compact_column.h"

#include <utility>

#include "table/column_builder.h"

namespace jolvan {

bool compact_form_fits(CellList::Form form, DtypeWord dtype) {
  if (form == CellList::Form::Integers) return !dtype.declared() || dtype.kind() == DtypeKind::Int64;
  if (form == CellList::Form::Strings) return !dtype.declared() || dtype.kind() == DtypeKind::Str;
  return false;
}

std::optional<ColumnData> type_compact_column(const CellList& cells,
                                              std::span<const std::uint32_t> offsets,
                                              std::uint64_t rows, DtypeWord dtype,
                                              OnMulti on_multi) {
  const CellList::Form form = cells.form();
  if (form == CellList::Form::Values || form == CellList::Form::Empty) return std::nullopt;
  if (!compact_form_fits(form, dtype)) return std::nullopt;
  const bool picks = on_multi == OnMulti::First || on_multi == OnMulti::Last;
  // Under the other policies a row with several cells means an error or an array, neither of which
  // this path can produce.
  if (!picks) {
    for (std::uint64_t row = 0; row < rows; ++row) {
      if (offsets[row + 1] - offsets[row] > 1) return std::nullopt;
    }
  }
  // A row with no present cell at all is typed by the general path (an all-absent column).
  if (rows == 0 || offsets[rows] == 0) return std::nullopt;

  const bool integers = form == CellList::Form::Integers;
  ColumnBuilder builder(integers ? ColumnKind::Int : ColumnKind::Str, rows);
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::uint32_t begin = offsets[row];
    const std::uint32_t end = offsets[row + 1];
    if (begin == end) {
      builder.add_null();
      continue;
    }
    // For a row owning cells 3 to 5 (begin 3, end 6), Last takes 5 and First takes 3. Under Error
    // and List the row has just one cell here, so begin is it.
    const std::uint32_t cell = on_multi == OnMulti::Last ? end - 1 : begin;
    if (integers) {
      builder.add_int(cells.integer_at(cell));
    } else {
      builder.add_text(cells.string_at(cell));
    }
  }
  return std::move(builder).finish();
}

}  // namespace jolvan
