#include "table/batch_column.h"

#include <utility>

namespace jolvan {
namespace {

// Whether compact cells can be read in place: First and Last pick one cell of any row, the
// other policies only leave rows of at most one cell alone.
bool readable_in_place(const CellList& cells, const std::vector<std::uint32_t>& offsets,
                       std::uint64_t rows, OnMulti policy) {
  if (cells.form() != CellList::Form::Integers && cells.form() != CellList::Form::Strings) {
    return false;
  }
  if (policy == OnMulti::First || policy == OnMulti::Last) return true;
  for (std::uint64_t row = 0; row < rows; ++row) {
    if (offsets[row + 1] - offsets[row] > 1) return false;
  }
  return true;
}

}  // namespace

std::expected<BatchColumn, RunError> BatchColumn::resolve(std::string_view column, CellList cells,
                                                          std::vector<std::uint32_t> offsets,
                                                          std::uint64_t rows, OnMulti policy) {
  BatchColumn batch;
  batch.rows_ = rows;
  if (readable_in_place(cells, offsets, rows, policy)) {
    batch.compact_ = true;
    batch.pick_last_ = policy == OnMulti::Last;
    batch.scratch_ = cells.form() == CellList::Form::Integers
                         ? Value::number(Number::from_integer(0))
                         : Value::string({});
    batch.cells_ = std::move(cells);
    batch.offsets_ = std::move(offsets);
    return batch;
  }
  std::vector<Value> values = cells.take_values();
  auto resolved = resolve_on_multi(column, values, offsets, rows, policy);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  batch.resolved_ = std::move(*resolved);
  return batch;
}

Value* BatchColumn::at(std::uint64_t row) {
  if (!compact_) {
    std::optional<Value>& cell = resolved_[row];
    return cell ? &*cell : nullptr;
  }
  const std::uint32_t begin = offsets_[row];
  const std::uint32_t end = offsets_[row + 1];
  if (begin == end) return nullptr;
  const std::uint32_t cell = pick_last_ ? end - 1 : begin;
  if (cells_.form() == CellList::Form::Integers) {
    // A caller may have moved the number out; it is rebuilt in place.
    if (scratch_.type() != JsonType::Number) scratch_ = Value::number(Number{});
    Number& number = std::get<Number>(scratch_.content);
    number.kind = Number::Kind::Integer;
    number.integer = cells_.integer_at(cell);
  } else {
    if (scratch_.type() != JsonType::String) scratch_ = Value::string({});
    std::get<std::string>(scratch_.content).assign(cells_.string_at(cell));
  }
  return &scratch_;
}

std::expected<std::vector<BatchColumn>, RunError> take_batch_columns(
    RowStore& store, std::span<const std::string> names, std::uint64_t rows, OnMulti policy) {
  std::vector<BatchColumn> batch;
  batch.reserve(store.columns.size());
  for (std::size_t i = 0; i < store.columns.size(); ++i) {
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
