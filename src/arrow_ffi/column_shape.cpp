/*
 * Compares a later batch's column with the type fixed by the stream's first batch and, where
 * possible, changes the column to meet it. The column is first reduced to a shape; equal shapes
 * pass at once. A column without values is rebuilt as nulls, integers may become doubles, and
 * other differences end in an error that names both types.
 */
#include "arrow_ffi/column_shape.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "text/quoted.h"

namespace jolvan {
namespace {

// Integers up to 2^53 in absolute value are the ones a double holds exactly.
constexpr std::int64_t kLargestExactInteger = std::int64_t{1} << 53;

// Gives the type names for the error messages; a list names its element type by recursion, as in
// "list of decimal(10,2)".
std::string type_text(const ColumnShape& shape) {
  switch (shape.kind) {
    case ColumnKind::Int: return "int64";
    case ColumnKind::Float: return "float64";
    case ColumnKind::Bool: return "bool";
    case ColumnKind::Str: return "str";
    case ColumnKind::Timestamp: return "timestamp";
    case ColumnKind::Uuid: return "uuid";
    case ColumnKind::SmallInt: return shape.width == 0 ? "int8" : shape.width == 1 ? "int16" : "int32";
    case ColumnKind::Float32: return "float32";
    case ColumnKind::Decimal: return fmt::format("decimal({},{})", shape.precision, shape.scale);
    case ColumnKind::List: return "list of " + type_text(*shape.child);
    case ColumnKind::Mixed: return "null";
  }
  return "null";
}

// A column of `rows` null rows that exports as `shape`.
ColumnData null_column(const ColumnShape& shape, std::uint64_t rows) {
  if (shape.kind == ColumnKind::Mixed) return absent_column(rows);
  ColumnData column;
  column.kind = shape.kind;
  column.rows = rows;
  column.width = shape.width;
  column.precision = shape.precision;
  column.scale = shape.scale;
  if (rows != 0) {
    // One bit per row, rounded up to whole bytes: 10 rows take 2 bytes. Zero bits mean null, so
    // all rows are null.
    column.validity.bits.assign((rows + 7) / 8, 0);
    column.validity.null_count = rows;
  }
  switch (shape.kind) {
    case ColumnKind::Int:
    case ColumnKind::Timestamp:
    case ColumnKind::SmallInt: column.ints.assign(rows, 0); break;
    case ColumnKind::Float: column.floats.assign(rows, std::nan("")); break;
    case ColumnKind::Float32: column.floats32.assign(rows, std::nanf("")); break;
    case ColumnKind::Bool: column.bytes.assign(rows, 0); break;
    case ColumnKind::Uuid: column.bytes.assign(rows * 16, 0); break;
    case ColumnKind::Decimal: column.decimals.assign(rows, 0); break;
    // Offsets need one entry more than there are rows; all zeros make each row an empty range, so
    // no text is needed.
    case ColumnKind::Str: column.offsets.assign(rows + 1, 0); break;
    case ColumnKind::List:
      column.offsets.assign(rows + 1, 0);
      // Each list is empty, so the child has no rows, but it must still carry the element type for
      // the export.
      column.child = std::make_unique<ColumnData>(null_column(*shape.child, 0));
      break;
    case ColumnKind::Mixed: break;
  }
  return column;
}

// An Int column as Float, when every integer converts exactly.
bool ints_to_floats(ColumnData& column) {
  std::vector<double> floats(column.ints.size());
  for (std::size_t row = 0; row < column.ints.size(); ++row) {
    const std::int64_t value = column.ints[row];
    // Checked for each slot, null rows included. 2^53 + 1 is refused, since as a double it would
    // become 2^53. The column is not touched before the loop has passed, so after a refusal it is
    // still a whole Int column for the error message.
    if (value > kLargestExactInteger || value < -kLargestExactInteger) return false;
    floats[row] = column.validity.is_valid(row) ? static_cast<double>(value) : std::nan("");
  }
  column.kind = ColumnKind::Float;
  column.floats = std::move(floats);
  // Swapping with an empty vector gives the memory back, which `clear` would not have to do.
  std::vector<std::int64_t>().swap(column.ints);
  return true;
}

}  // namespace

// Compares only the fields the kind uses. Two lists are compared through their children, so both
// must have one.
bool ColumnShape::operator==(const ColumnShape& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case ColumnKind::SmallInt: return width == other.width;
    case ColumnKind::Decimal: return precision == other.precision && scale == other.scale;
    case ColumnKind::List: return *child == *other.child;
    default: return true;
  }
}

ColumnShape shape_of(const ColumnData& column) {
  ColumnShape shape;
  shape.kind = column.kind;
  if (column.kind == ColumnKind::SmallInt) shape.width = column.width;
  if (column.kind == ColumnKind::Decimal) {
    shape.precision = column.precision;
    shape.scale = column.scale;
  }
  if (column.kind == ColumnKind::List) shape.child = std::make_unique<ColumnShape>(shape_of(*column.child));
  return shape;
}

std::expected<void, std::string> conform_column(std::string_view name, ColumnData& column,
                                                const ColumnShape& shape) {
  // A Mixed column with values is left for the export to refuse with its own message.
  if (column.kind == ColumnKind::Mixed && has_values(column)) return {};
  // The check above has to come first: the shape of a Mixed column does not tell whether it holds
  // values, and the step below would replace them with nulls.
  const ColumnShape found = shape_of(column);
  if (found == shape) return {};
  if (found.kind == ColumnKind::Mixed) {
    column = null_column(shape, column.rows);
    return {};
  }
  // The conversion is part of the condition, so a column with too large an integer falls through
  // to the type error. Only the column itself is converted: a list of int64 does not become a list
  // of float64.
  if (found.kind == ColumnKind::Int && shape.kind == ColumnKind::Float && ints_to_floats(column)) {
    return {};
  }
  // The first batch had no value here, so its type was sent as null; naming that as an ordinary
  // type clash would not tell the user why.
  if (shape.kind == ColumnKind::Mixed) {
    return std::unexpected(fmt::format(
        "column {} held no value in the stream's first batch, so its type there is null, but a "
        "later batch holds {} values; declare its type via dtypes= to fix one type for the whole "
        "stream",
        quoted(name), type_text(found)));
  }
  return std::unexpected(fmt::format(
      "column {} is {} in the stream's first batch but {} in a later one; declare its type via "
      "dtypes= to fix one type for the whole stream",
      quoted(name), type_text(shape), type_text(found)));
}

}  // namespace jolvan
