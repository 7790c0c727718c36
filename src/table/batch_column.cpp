/*
 * Reduces a column's captured cells to at most one per row and serves them for hashing, comparison
 * and conversion. resolve chooses the storage once for the whole column: the compact list with its
 * offsets as they stand, or one optional value per row. cell reads from whichever was chosen, and
 * the free functions switch on the kind of the cell it returns.
 */
#include "table/batch_column.h"

#include <utility>

namespace jolvan {
namespace {

// Whether compact cells can be read in place: First and Last pick one cell of any row, the
// other policies only leave rows of at most one cell alone.
bool readable_in_place(const CellList& cells, const std::vector<std::uint32_t>& offsets,
                       std::uint64_t rows, OnMulti policy) {
  // An Empty list takes the value path too, so cell can treat any compact form other than Integers
  // as Strings.
  if (cells.form() != CellList::Form::Integers && cells.form() != CellList::Form::Strings) {
    return false;
  }
  if (policy == OnMulti::First || policy == OnMulti::Last) return true;
  // Neighbouring offsets bound a row, so offsets must hold rows + 1 entries. Offsets 0, 1, 1, 3
  // give rows of 1, 0 and 2 cells; the last row makes the whole column unreadable in place.
  for (std::uint64_t row = 0; row < rows; ++row) {
    if (offsets[row + 1] - offsets[row] > 1) return false;
  }
  return true;
}

}  // namespace

// The key points at the caller's number, which must therefore outlive it and stay unchanged while
// the key is in use.
ScalarKey scalar_key(const BatchCell& cell, Number& number) {
  ScalarKey key;
  if (cell.kind == BatchCell::Kind::Integer) {
    number.kind = Number::Kind::Integer;
    number.integer = cell.integer;
    key.type = JsonType::Number;
    key.number = &number;
  } else if (cell.kind == BatchCell::Kind::String) {
    key.type = JsonType::String;
    key.text = cell.text;
  }
  return key;
}

std::size_t hash_cell(const BatchCell& cell) {
  // scalar_key would leave a held cell's key at its default, the same as for Missing, so the value
  // is hashed directly.
  if (cell.kind == BatchCell::Kind::Held) return hash_value(*cell.value);
  Number number;
  return hash_value(scalar_key(cell, number));
}

bool cell_equals(const BatchCell& cell, const Value& value) {
  switch (cell.kind) {
    case BatchCell::Kind::Missing: return value.is_null();
    case BatchCell::Kind::Integer: {
      if (value.type() != JsonType::Number) return false;
      const Number& number = value.as_number();
      // Two integers compare directly; a number of another kind is left to Number's own equality.
      if (number.kind == Number::Kind::Integer) return number.integer == cell.integer;
      return number == Number::from_integer(cell.integer);
    }
    case BatchCell::Kind::String:
      return value.type() == JsonType::String && value.as_string() == cell.text;
    case BatchCell::Kind::Held: return *cell.value == value;
  }
  return false;
}

Value take_cell_value(const BatchCell& cell) {
  switch (cell.kind) {
    case BatchCell::Kind::Missing: return Value::null();
    case BatchCell::Kind::Integer: return Value::number(Number::from_integer(cell.integer));
    case BatchCell::Kind::String: return Value::string(std::string(cell.text));
    // The move goes through the borrowed pointer into the column's storage, so hash and compare a
    // held cell before taking it, and take it once.
    case BatchCell::Kind::Held: return std::move(*cell.value);
  }
  return Value::null();
}

std::expected<BatchColumn, RunError> BatchColumn::resolve(std::string_view column, CellList cells,
                                                          std::vector<std::uint32_t> offsets,
                                                          std::uint64_t rows, OnMulti policy) {
  BatchColumn batch;
  batch.rows_ = rows;
  if (readable_in_place(cells, offsets, rows, policy)) {
    batch.compact_ = true;
    batch.pick_last_ = policy == OnMulti::Last;
    batch.cells_ = std::move(cells);
    batch.offsets_ = std::move(offsets);
    return batch;
  }
  // The values keep the order of the cells, so the offsets still index them.
  std::vector<Value> values = cells.take_values();
  auto resolved = resolve_on_multi(column, values, offsets, rows, policy);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  batch.resolved_ = std::move(*resolved);
  return batch;
}

BatchCell BatchColumn::cell(std::uint64_t row) {
  BatchCell cell;
  if (!compact_) {
    std::optional<Value>& resolved = resolved_[row];
    if (resolved) {
      cell.kind = BatchCell::Kind::Held;
      cell.value = &*resolved;
    }
    return cell;
  }
  const std::uint32_t begin = offsets_[row];
  const std::uint32_t end = offsets_[row + 1];
  if (begin == end) return cell;
  // With offsets 4 and 7, First reads cell 4 and Last reads cell 6; for a single cell both indexes
  // agree.
  const std::uint32_t at = pick_last_ ? end - 1 : begin;
  if (cells_.form() == CellList::Form::Integers) {
    cell.kind = BatchCell::Kind::Integer;
    cell.integer = cells_.integer_at(at);
  } else {
    cell.kind = BatchCell::Kind::String;
    cell.text = cells_.string_at(at);
  }
  return cell;
}

std::expected<std::vector<BatchColumn>, RunError> take_batch_columns(
    RowStore& store, std::span<const std::string> names, std::uint64_t rows, OnMulti policy) {
  std::vector<BatchColumn> batch;
  batch.reserve(store.columns.size());
  for (std::size_t i = 0; i < store.columns.size(); ++i) {
    // names is indexed in step with the store's columns and needs an entry for each.
    RowStoreColumn::CompletedRows completed = store.columns[i].take_completed_rows();
    auto column = BatchColumn::resolve(names[i], std::move(completed.cells),
                                       std::move(completed.offsets), rows, policy);
    if (!column) return std::unexpected(std::move(column.error()));
    batch.push_back(std::move(*column));
  }
  store.rows = 0;
  return batch;
}

}  // namespace jolvan
