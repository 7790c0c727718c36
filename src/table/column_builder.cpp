/*
 * Fills one ColumnData a row at a time. The constructor fixes the kind and reserves that kind's
 * vectors; after that every add call appends one row's data to column_ and one entry to validity_,
 * which is how the two stay in step. The add methods don't look at the kind, so the caller has to
 * pick the one that matches it. finish moves the result out and leaves the builder spent.
 */
#include "table/column_builder.h"

#include <limits>
#include <utility>

namespace jolvan {

// Row r of a Str or List column spans offsets[r] to offsets[r + 1], hence one entry more than
// rows. The leading 0 must be there before the first row, because add_null and add_list read
// offsets.back().
ColumnBuilder::ColumnBuilder(ColumnKind kind, std::uint64_t rows) {
  column_.kind = kind;
  switch (kind) {
    case ColumnKind::Int:
    case ColumnKind::Timestamp:
    case ColumnKind::SmallInt: column_.ints.reserve(rows); break;
    case ColumnKind::Float: column_.floats.reserve(rows); break;
    case ColumnKind::Float32: column_.floats32.reserve(rows); break;
    case ColumnKind::Bool: column_.bytes.reserve(rows); break;
    case ColumnKind::Uuid: column_.bytes.reserve(rows * 16); break;
    case ColumnKind::Decimal: column_.decimals.reserve(rows); break;
    case ColumnKind::Str:
    case ColumnKind::List:
      column_.offsets.reserve(rows + 1);
      column_.offsets.push_back(0);
      break;
    case ColumnKind::Mixed: column_.values.reserve(rows); break;
  }
}

// A placeholder goes in even for a null, so that row r stays at index r. For Str and List the last
// offset is repeated: the texts "ab", null, "c" give offsets 0, 2, 2, 3.
void ColumnBuilder::add_null() {
  switch (column_.kind) {
    case ColumnKind::Int:
    case ColumnKind::Timestamp:
    case ColumnKind::SmallInt: column_.ints.push_back(0); break;
    case ColumnKind::Float: column_.floats.push_back(std::numeric_limits<double>::quiet_NaN()); break;
    case ColumnKind::Float32:
      column_.floats32.push_back(std::numeric_limits<float>::quiet_NaN());
      break;
    case ColumnKind::Bool: column_.bytes.push_back(0); break;
    case ColumnKind::Uuid: column_.bytes.insert(column_.bytes.end(), 16, 0); break;
    case ColumnKind::Decimal: column_.decimals.push_back(0); break;
    case ColumnKind::Str:
    case ColumnKind::List: column_.offsets.push_back(column_.offsets.back()); break;
    case ColumnKind::Mixed: column_.values.emplace_back(); break;
  }
  validity_.append(false);
}

// Serves Timestamp and SmallInt as well, which share the ints vector.
void ColumnBuilder::add_int(std::int64_t value) {
  column_.ints.push_back(value);
  validity_.append(true);
}

void ColumnBuilder::add_float(double value) {
  column_.floats.push_back(value);
  validity_.append(true);
}

void ColumnBuilder::add_float32(float value) {
  column_.floats32.push_back(value);
  validity_.append(true);
}

void ColumnBuilder::add_bool(bool value) {
  column_.bytes.push_back(value ? 1 : 0);
  validity_.append(true);
}

void ColumnBuilder::add_text(std::string_view text) {
  column_.text.insert(column_.text.end(), text.begin(), text.end());
  column_.offsets.push_back(static_cast<std::int64_t>(column_.text.size()));
  validity_.append(true);
}

void ColumnBuilder::add_uuid(const std::array<std::uint8_t, 16>& bytes) {
  column_.bytes.insert(column_.bytes.end(), bytes.begin(), bytes.end());
  validity_.append(true);
}

void ColumnBuilder::add_decimal(__int128 value) {
  column_.decimals.push_back(value);
  validity_.append(true);
}

// Takes a length, not an end position: lengths 2, 0, 3 give offsets 0, 2, 2, 5.
void ColumnBuilder::add_list(std::int64_t length) {
  column_.offsets.push_back(column_.offsets.back() + length);
  validity_.append(true);
}

void ColumnBuilder::add_value(Value value) {
  column_.values.emplace_back(std::move(value));
  validity_.append(true);
}

// The row count comes from validity_, which is why Mixed rows are recorded there too although
// their bitmap is dropped.
ColumnData ColumnBuilder::finish() && {
  column_.rows = validity_.rows();
  column_.validity = std::move(validity_).finish();
  // Mixed columns mark absent rows in their values alone.
  if (column_.kind == ColumnKind::Mixed) column_.validity = {};
  return std::move(column_);
}

}  // namespace jolvan
