#include "table/row_capture.h"

#include <bit>
#include <utility>

namespace jolvan {

bool ColumnCaptureSink::accept(MatchEvent& event) {
  std::uint64_t queries = event.queries;
  while (queries != 0) {
    const std::size_t column = first_column_ + static_cast<std::size_t>(std::countr_zero(queries));
    queries &= queries - 1;
    std::vector<Value>& cells = store_.columns[column].cells;
    switch (event.kind) {
      case MatchedKind::Atom:
        cells.push_back(read_atom(event.text));
        break;
      case MatchedKind::String:
        cells.push_back(Value::string(decode_string(event.text)));
        break;
      case MatchedKind::Container:
        // Column queries record, so every container arrives built. The last column that takes
        // it takes the value itself; the others a copy.
        cells.push_back(queries == 0 ? std::move(*event.value) : *event.value);
        break;
    }
  }
  return true;
}

}  // namespace jolvan
