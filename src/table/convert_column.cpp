// Conversion of a column to its declared type, with the Shape error of the first row that
// does not fit.
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "text/quoted.h"
#include "table/column_builder.h"
#include "table/column_typing.h"
#include "table/table_error.h"
#include "table/decimal_value.h"
#include "table/timestamp_text.h"
#include "table/uuid_text.h"

namespace jolvan {
namespace {

// All three small integer widths share one column kind; convert_column records the width
// afterwards.
ColumnKind column_kind_of(DtypeKind kind) {
  switch (kind) {
    case DtypeKind::Int64: return ColumnKind::Int;
    case DtypeKind::Float64: return ColumnKind::Float;
    case DtypeKind::Bool: return ColumnKind::Bool;
    case DtypeKind::Str: return ColumnKind::Str;
    case DtypeKind::Timestamp: return ColumnKind::Timestamp;
    case DtypeKind::Uuid: return ColumnKind::Uuid;
    case DtypeKind::SmallInt: return ColumnKind::SmallInt;
    case DtypeKind::Float32: return ColumnKind::Float32;
    case DtypeKind::Decimal: return ColumnKind::Decimal;
  }
  return ColumnKind::Mixed;
}


// An Integer is printed from its int64 value; the other kinds are shown by the text they carry.
std::string number_text(const Number& number) {
  return number.kind == Number::Kind::Integer ? std::to_string(number.integer) : number.text;
}

// The value at `row` has a form the declared type does not take.
std::unexpected<RunError> wrong_form(std::string_view column, DtypeWord dtype, std::uint64_t row,
                                     const Value& value) {
  const std::string name = dtype_display_name(dtype);
  std::string suffix;
  // A null gets here only when the declaration doesn't accept nulls, since convert_column has
  // already turned accepted ones into missing cells. That is why the hint to add "?" fits.
  if (value.is_null()) {
    suffix = fmt::format(" (declare \"{}?\" to accept explicit nulls)", name);
  }
  return shape_error(fmt::format("column {} is declared {} but row {} holds {}{}", quoted(column),
                                 name, row, held_description(value), suffix));
}

// A BigInteger doesn't count, so int64 and the small integers reject it through wrong_form, which
// describes it as an integer outside int64's range.
bool is_integer(const Value& value) {
  return value.type() == JsonType::Number &&
         value.as_number().kind == Number::Kind::Integer;
}

// The range of int8, int16, int32 by width 0, 1, 2.
std::pair<std::int64_t, std::int64_t> small_int_range(std::uint8_t width) {
  // Both bounds are inclusive.
  switch (width) {
    case 0: return {-128, 127};
    case 1: return {-32768, 32767};
    default: return {-2147483648LL, 2147483647LL};
  }
}

// Adds one present value; fails with the row's message when it does not fit.
std::expected<void, RunError> add_cell(ColumnBuilder& builder, const Value& value, DtypeWord dtype,
                                       std::string_view column, std::uint64_t row) {
  // Each case checks the value's type before reading it and returns the error before touching the
  // builder, so a row that fails adds nothing. Text or numbers of the right type but with an
  // unusable value get their own message, which quotes the value instead of only naming its form.
  switch (dtype.kind()) {
    case DtypeKind::Int64:
      if (!is_integer(value)) return wrong_form(column, dtype, row, value);
      builder.add_int(value.as_number().integer);
      return {};
    case DtypeKind::Float64:
      if (value.type() != JsonType::Number) return wrong_form(column, dtype, row, value);
      // Integers are taken too, with no check for exactness: 9007199254740993 has no exact double.
      // Inference is stricter and picks Float only when every integer converts exactly.
      builder.add_float(to_double(value.as_number()));
      return {};
    case DtypeKind::Float32:
      if (value.type() != JsonType::Number) return wrong_form(column, dtype, row, value);
      // Narrowed by way of double, so digits a float can't hold are lost without an error.
      builder.add_float32(static_cast<float>(to_double(value.as_number())));
      return {};
    case DtypeKind::Bool:
      if (value.type() != JsonType::Boolean) return wrong_form(column, dtype, row, value);
      builder.add_bool(value.as_boolean());
      return {};
    case DtypeKind::Str:
      if (value.type() != JsonType::String) return wrong_form(column, dtype, row, value);
      builder.add_text(value.as_string());
      return {};
    case DtypeKind::Timestamp: {
      if (value.type() != JsonType::String) return wrong_form(column, dtype, row, value);
      const auto micros = parse_timestamp(value.as_string());
      if (!micros) {
        return shape_error(fmt::format(
            "column {} is declared timestamp but row {} holds {}, which is not an ISO-8601 "
            "date-time",
            quoted(column), row, quoted(value.as_string())));
      }
      // Timestamps are kept as microseconds in the same ints vector as integers.
      builder.add_int(*micros);
      return {};
    }
    case DtypeKind::Uuid: {
      if (value.type() != JsonType::String) return wrong_form(column, dtype, row, value);
      const auto bytes = parse_uuid(value.as_string());
      if (!bytes) {
        return shape_error(fmt::format("column {} is declared uuid but row {} holds {}, which is "
                                       "not a UUID",
                                       quoted(column), row, quoted(value.as_string())));
      }
      builder.add_uuid(*bytes);
      return {};
    }
    case DtypeKind::SmallInt: {
      if (!is_integer(value)) return wrong_form(column, dtype, row, value);
      const std::int64_t integer = value.as_number().integer;
      const auto [low, high] = small_int_range(dtype.width());
      // For int8, -128 and 127 pass while 128 fails. The value is still stored as an int64; only
      // the column's width marks it as narrow.
      if (integer < low || integer > high) {
        return shape_error(fmt::format("column {} is declared {} but row {} holds {}, outside "
                                       "its range",
                                       quoted(column), dtype_display_name(dtype), row, integer));
      }
      builder.add_int(integer);
      return {};
    }
    case DtypeKind::Decimal: {
      if (value.type() != JsonType::Number) return wrong_form(column, dtype, row, value);
      // The builder gets the unscaled integer: under decimal(5,2), 1.25 is stored as 125. A number
      // that doesn't fit the precision and scale exactly is an error, not rounded.
      const auto unscaled = scale_decimal(value.as_number(), dtype.precision(), dtype.scale());
      if (!unscaled) {
        return shape_error(fmt::format("column {} is declared decimal({},{}) but row {} holds "
                                       "{}, which it cannot represent exactly",
                                       quoted(column), dtype.precision(), dtype.scale(), row,
                                       number_text(value.as_number())));
      }
      builder.add_decimal(*unscaled);
      return {};
    }
  }
  // Every listed kind returns inside the switch, so only a kind outside the list reaches this.
  return wrong_form(column, dtype, row, value);
}

}  // namespace

// Big integers are told apart from other numbers so that the message for an int64 column explains
// why a whole number was refused.
std::string_view held_description(const Value& value) {
  switch (value.type()) {
    case JsonType::Null: return "null";
    case JsonType::Boolean: return "a boolean";
    case JsonType::Number:
      return value.as_number().kind == Number::Kind::BigInteger
                 ? "an integer outside int64's range"
                 : "a number";
    case JsonType::String: return "a string";
    case JsonType::Array: return "an array";
    case JsonType::Object: return "an object";
  }
  return "a value";
}

std::expected<ColumnData, RunError> convert_column(RowCellList cells, DtypeWord dtype,
                                                   std::string_view column) {
  ColumnBuilder builder(column_kind_of(dtype.kind()), cells.size());
  // Rows go in order and the first misfit ends the loop, so the error names the lowest failing row
  // and the partly built column is dropped.
  for (std::uint64_t row = 0; row < cells.size(); ++row) {
    std::optional<Value>& cell = cells[row];
    // A null that isn't accepted stays in place and fails in add_cell, as no declared type takes a
    // null value.
    if (cell && cell->is_null() && dtype.accepts_null()) cell.reset();
    // A missing cell becomes a null row whether or not the declaration accepts explicit nulls.
    if (!cell) {
      builder.add_null();
      continue;
    }
    if (auto added = add_cell(builder, *cell, dtype, column, row); !added) {
      return std::unexpected(std::move(added.error()));
    }
    // Frees each value once it has been copied, so the raw cells shrink while the typed column
    // grows.
    cell.reset();
  }
  ColumnData typed = std::move(builder).finish();
  // The builder knows only the kind, so width, precision and scale are filled in from the
  // declaration here.
  if (typed.kind == ColumnKind::SmallInt) typed.width = dtype.width();
  if (typed.kind == ColumnKind::Decimal) {
    typed.precision = dtype.precision();
    typed.scale = dtype.scale();
  }
  return typed;
}

}  // namespace jolvan
