// Typed columns: the kinds a column of a finished batch can have, its values in the layout the
// Arrow export hands over, and the validity bitmap of its null rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "values/value.h"

namespace jolvan {

enum class ColumnKind : std::uint8_t {
  Int = 0,
  Float = 1,
  Bool = 2,
  Str = 3,
  Timestamp = 4,
  Uuid = 5,
  SmallInt = 6,
  Float32 = 7,
  Decimal = 8,
  List = 9,
  Mixed = 10,
};

// One bit per row, least significant bit first, set when the row holds a value. Empty (no
// bitmap at all) while every row holds a value.
struct Validity {
  std::vector<std::uint8_t> bits;
  std::uint64_t null_count = 0;

  bool has_bitmap() const { return null_count != 0; }
  bool is_valid(std::uint64_t row) const {
    return null_count == 0 || ((bits[row >> 3] >> (row & 7)) & 1) != 0;
  }
};

// Builds a Validity row by row; the bitmap is allocated at the first null row.
class ValidityBuilder {
 public:
  void append(bool valid);
  std::uint64_t rows() const { return rows_; }
  Validity finish() &&;

 private:
  std::vector<std::uint8_t> bits_;
  std::uint64_t rows_ = 0;
  std::uint64_t null_count_ = 0;
};

// A typed column of `rows` rows. Which fields hold data depends on the kind; every other field
// is empty. Null slots hold placeholders (0, NaN, empty text, 16 zero bytes).
struct ColumnData {
  ColumnKind kind = ColumnKind::Mixed;
  std::uint64_t rows = 0;
  Validity validity;  // every kind but Mixed

  std::vector<std::int64_t> ints;    // Int, Timestamp (microseconds), SmallInt
  std::uint8_t width = 0;            // SmallInt: 0 for 8 bits, 1 for 16, 2 for 32
  std::vector<double> floats;        // Float (NaN in null slots)
  std::vector<float> floats32;       // Float32
  std::vector<std::uint8_t> bytes;   // Bool: one byte per row, 0 or 1; Uuid: 16 bytes per row
  std::vector<std::int64_t> offsets; // Str and List: rows + 1 entries starting at 0
  std::vector<char> text;            // Str: the texts of all rows, concatenated
  std::vector<__int128> decimals;    // Decimal: the unscaled values
  std::uint8_t precision = 0;        // Decimal
  std::uint8_t scale = 0;            // Decimal
  std::unique_ptr<ColumnData> child; // List: every element of every row, in order
  std::vector<std::optional<Value>> values;  // Mixed: nothing for an absent row

  // The row's text of a Str column.
  std::string_view text_at(std::uint64_t row) const {
    return {text.data() + offsets[row], static_cast<std::size_t>(offsets[row + 1] - offsets[row])};
  }
};

// Whether a Mixed column holds any value at all (a column of absent rows has none).
inline bool has_values(const ColumnData& column) {
  for (const std::optional<Value>& value : column.values) {
    if (value) return true;
  }
  return false;
}

// "int64", "float64", "bool", "str", "timestamp", "uuid", "int8"/"int16"/"int32", "float32",
// "decimal", "list" or "object".
std::string_view column_type_name(const ColumnData& column);

// A Mixed column of `rows` absent rows.
ColumnData absent_column(std::uint64_t rows);

}  // namespace jolvan
