// Builds a typed column row by row: values in the kind's layout, placeholders and cleared
// validity bits for null rows.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "table/column_data.h"

namespace jolvan {

class ColumnBuilder {
 public:
  // `rows` is how many rows will be added (a reservation, not a promise).
  ColumnBuilder(ColumnKind kind, std::uint64_t rows);

  void add_null();
  void add_int(std::int64_t value);
  void add_float(double value);
  void add_float32(float value);
  void add_bool(bool value);
  void add_text(std::string_view text);
  void add_uuid(const std::array<std::uint8_t, 16>& bytes);
  void add_decimal(__int128 value);
  // A List row of `length` elements (the elements go to the child column).
  void add_list(std::int64_t length);
  // A Mixed row holding a value (Mixed columns carry no validity bitmap).
  void add_value(Value value);

  ColumnData& column() { return column_; }
  ColumnData finish() &&;

 private:
  ColumnData column_;
  ValidityBuilder validity_;
};

}  // namespace jolvan
