#include "table/row_capture.h"

#include <bit>
#include <utility>

namespace jolvan {

bool ColumnCaptureSink::accept(MatchEvent& event) {
  std::uint64_t queries = event.queries & column_queries_;
  while (queries != 0) {
    const std::size_t column = first_column_ + static_cast<std::size_t>(std::countr_zero(queries));
    queries &= queries - 1;
    CellList& cells = store_.columns[column].cells;
    switch (event.kind) {
      case MatchedKind::Atom: {
        Value atom = read_atom(event.text);
        if (atom.type() == JsonType::Number && atom.as_number().kind == Number::Kind::Integer) {
          cells.push_integer(atom.as_number().integer);
        } else {
          cells.push_value(std::move(atom));
        }
        break;
      }
      case MatchedKind::String:
        cells.push_string(event.text);
        break;
      case MatchedKind::Container:
        // Column queries record, so every container arrives built. The last column that takes
        // it takes the value itself; the others a copy.
        cells.push_value(queries == 0 ? std::move(*event.value) : *event.value);
        break;
    }
  }
  return true;
}

}  // namespace jolvan
