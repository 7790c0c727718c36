// The multi-match policy: at most one cell per row.
#include <utility>

#include <fmt/format.h>

#include "text/quoted.h"
#include "table/column_typing.h"
#include "table/table_error.h"

namespace jolvan {

// Row r owns cells offsets[r] up to offsets[r + 1], so offsets needs rows + 1 entries. With
// offsets 0, 0, 1, 3 the first row stays empty, the second takes cell 0, and the third has two
// matches: First takes cell 1, Last cell 2 and List both. Kept values are moved out of `cells`.
std::expected<RowCellList, RunError> resolve_on_multi(std::string_view column,
                                                      std::span<Value> cells,
                                                      std::span<const std::uint32_t> offsets,
                                                      std::uint64_t rows, OnMulti policy) {
  RowCellList resolved(rows);
  for (std::uint64_t row = 0; row < rows; ++row) {
    const std::uint32_t begin = offsets[row];
    const std::uint32_t end = offsets[row + 1];
    const std::uint32_t count = end - begin;
    if (count == 0) continue;
    // A single match is stored bare under every policy, List included, so a List column may mix
    // plain values with arrays.
    if (count == 1) {
      resolved[row] = std::move(cells[begin]);
      continue;
    }
    switch (policy) {
      case OnMulti::Error:
        return std::unexpected(table_error(
            RunError::Kind::Shape,
            fmt::format("column {} matched {} times in one row; pass on_multi=\"list\", "
                        "\"first\" or \"last\" to say which value to keep",
                        quoted(column), count)));
      case OnMulti::First:
        resolved[row] = std::move(cells[begin]);
        break;
      case OnMulti::Last:
        resolved[row] = std::move(cells[end - 1]);
        break;
      case OnMulti::List: {
        Value::Array elements;
        elements.reserve(count);
        for (std::uint32_t i = begin; i < end; ++i) elements.push_back(std::move(cells[i]));
        resolved[row] = Value::array(std::move(elements));
        break;
      }
    }
  }
  return resolved;
}

}  // namespace jolvan
