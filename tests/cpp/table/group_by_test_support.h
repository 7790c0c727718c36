// Test support for the group-by tests: a finished table rendered row by row as readable cell
// texts, so that two runs can be compared cell for cell (doubles to the last bit).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "table/table_run.h"

namespace jolvan::testing {

// A cell as text: "null", an integer, a double with "f" behind, a quoted string, or "value"
// for anything held as a JSON value.
inline std::string cell_text(const ColumnData& column, std::uint64_t row) {
  if (column.kind == ColumnKind::Mixed) {
    const auto& value = column.values[row];
    if (!value) return "null";
    if (value->type() == JsonType::Number && value->as_number().kind != Number::Kind::Integer) {
      return value->as_number().text;
    }
    return "value";
  }
  if (!column.validity.is_valid(row)) return "null";
  switch (column.kind) {
    case ColumnKind::Int: return std::to_string(column.ints[row]);
    case ColumnKind::Float: return fmt::format("{}f", column.floats[row]);
    case ColumnKind::Str: return "'" + std::string(column.text_at(row)) + "'";
    case ColumnKind::Bool: return column.bytes[row] ? "true" : "false";
    default: return "?";
  }
}

using Rendered = std::vector<std::vector<std::string>>;

// The table row by row, each row its cells as text.
inline Rendered render(const ExtractedTable& table) {
  Rendered rows(table.rows);
  for (std::uint64_t row = 0; row < table.rows; ++row) {
    for (const ColumnData& column : table.columns) rows[row].push_back(cell_text(column, row));
  }
  return rows;
}

}  // namespace jolvan::testing
