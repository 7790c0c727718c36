#include "table/row_capture.h"

#include <bit>
#include <optional>
#include <utility>

#include "values/number.h"

namespace jolvan {
namespace {

// An integer atom of at most 19 digits read straight from them, as read_atom reads it (a
// signed 64-bit integer), without building a value; nothing for every other atom, which
// read_atom then reads.
std::optional<std::int64_t> integer_atom(std::string_view text) {
  const std::optional<SmallInteger> small = read_small_integer(text);
  if (!small) return std::nullopt;
  constexpr std::uint64_t kLargestMagnitude = std::uint64_t{1} << 63;  // of -2^63
  if (small->magnitude > kLargestMagnitude - (small->negative ? 0 : 1)) return std::nullopt;
  // Negated in unsigned arithmetic: -2^63 has no positive counterpart.
  return static_cast<std::int64_t>(small->negative ? 0 - small->magnitude : small->magnitude);
}

}  // namespace

bool ColumnCaptureSink::accept(MatchEvent& event) {
  std::uint64_t queries = event.queries & column_queries_;
  while (queries != 0) {
    const std::size_t column = first_column_ + static_cast<std::size_t>(std::countr_zero(queries));
    queries &= queries - 1;
    CellList& cells = store_.columns[column].cells;
    switch (event.kind) {
      case MatchedKind::Atom: {
        if (const std::optional<std::int64_t> integer = integer_atom(event.text)) {
          cells.push_integer(*integer);
          break;
        }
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
