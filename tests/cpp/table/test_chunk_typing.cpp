// Typing the row stores of a ranged run's ranges (chunks) must give exactly the columns the
// serial typing gives for the same rows joined into one store: every buffer, the validity
// bitmap to the bit, and the first Shape error in column order. Chunks of random sizes hold
// columns of compact integers or strings, mixed forms, rows of several cells and empty rows.
#include "table/chunk_typing.h"

#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <string>
#include <vector>

#include "table/table_run.h"

namespace jolvan::testing {
namespace {

// A cell as a column driver would push it.
void push_cell(CellList& cells, std::mt19937_64& random, int kind) {
  switch (kind) {
    case 0: cells.push_integer(static_cast<std::int64_t>(random() % 2000) - 1000); break;
    case 1: {
      const std::string raw = "s" + std::to_string(random() % 50) + std::string(random() % 3, 'x');
      cells.push_string(random() % 11 == 0 ? "" : raw);
      break;
    }
    case 2: cells.push_value(Value::number(Number::decimal_text("1.5"))); break;
    case 4: cells.push_value(Value::boolean(random() % 2 == 0)); break;
    case 5: cells.push_integer(std::int64_t{1} << 60); break;  // no double holds it exactly
    default: cells.push_value(Value::null()); break;
  }
}

struct Shape {
  // What most cells are: 0 integers, 1 strings, 2 decimals, 3 null, 4 booleans, 5 an integer
  // beyond 2^53.
  int kind;
  int late_kind;       // what a few cells of the late rows are instead (-1: nothing else)
  unsigned empty_in;   // one row in this many has no cell (0: none)
  unsigned several_in; // one row in this many has two cells (0: none)
  unsigned present_in = 0;  // only one row in this many has a cell at all (0: every row)
};

// The same rows twice: cut into chunks of random sizes, and all in one store.
struct Stores {
  std::vector<RowStore> chunks;
  RowStore joined;
};

Stores stores_of(const std::vector<Shape>& shapes, std::uint64_t rows, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  Stores stores{{}, RowStore(shapes.size())};
  std::uint64_t left_in_chunk = 0;
  for (std::uint64_t row = 0; row < rows; ++row) {
    if (left_in_chunk == 0) {
      stores.chunks.emplace_back(shapes.size());
      left_in_chunk = random() % 40;  // chunks of no row at all included
      if (left_in_chunk == 0) stores.chunks.emplace_back(shapes.size());
      left_in_chunk += 1;
    }
    for (std::size_t column = 0; column < shapes.size(); ++column) {
      const Shape& shape = shapes[column];
      if (shape.empty_in != 0 && random() % shape.empty_in == 0) continue;
      if (shape.present_in != 0 && random() % shape.present_in != 0) continue;
      const int count = shape.several_in != 0 && random() % shape.several_in == 0 ? 2 : 1;
      for (int i = 0; i < count; ++i) {
        const bool late = shape.late_kind >= 0 && row > rows * 3 / 4 && random() % 7 == 0;
        const std::uint64_t state = random();
        std::mt19937_64 same(state);
        push_cell(stores.chunks.back().columns[column].cells, same, late ? shape.late_kind : shape.kind);
        same.seed(state);
        push_cell(stores.joined.columns[column].cells, same, late ? shape.late_kind : shape.kind);
      }
    }
    stores.chunks.back().complete_row();
    stores.joined.complete_row();
    --left_in_chunk;
  }
  return stores;
}

// Doubles by their bits, so that NaN placeholders compare too.
std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (const double value : values) bits.push_back(std::bit_cast<std::uint64_t>(value));
  return bits;
}

void expect_same(const ColumnData& split, const ColumnData& serial, const std::string& where) {
  EXPECT_EQ(split.kind, serial.kind) << where;
  EXPECT_EQ(split.rows, serial.rows) << where;
  EXPECT_EQ(split.validity.null_count, serial.validity.null_count) << where;
  EXPECT_EQ(split.validity.bits, serial.validity.bits) << where;
  EXPECT_EQ(split.ints, serial.ints) << where;
  EXPECT_EQ(bits_of(split.floats), bits_of(serial.floats)) << where;
  EXPECT_EQ(split.bytes, serial.bytes) << where;
  EXPECT_EQ(split.offsets, serial.offsets) << where;
  EXPECT_EQ(split.text, serial.text) << where;
  EXPECT_EQ(split.values, serial.values) << where;
  EXPECT_EQ(split.child == nullptr, serial.child == nullptr) << where;
  if (split.child && serial.child) expect_same(*split.child, *serial.child, where + " child");
}

TEST(ChunkTyping, GivesTheColumnsOfTheJoinedStore) {
  const std::vector<Shape> shapes = {
      {0, -1, 0, 0},   // integers in every row
      {1, -1, 5, 0},   // strings, some rows without
      {0, -1, 2, 9},   // integers, rows of two
      {1, -1, 3, 4},   // strings, rows of two
      {0, 2, 4, 0},    // integers, then a float late
      {0, 1, 0, 0},    // integers, then a string late
      {1, 3, 6, 0},    // strings, then an explicit null late
      {0, -1, 1, 0},   // no cell at all
      {4, 3, 3, 0},    // booleans, some rows without, an explicit null late
      {2, 5, 2, 0},    // decimals, then an integer no double holds
      {2, 0, 5, 0},    // decimals, then integers
      {3, 2, 0, 0},    // explicit nulls, then decimals late
      {2, 0, 0, 0, 60},  // a decimal or an integer now and then: ranges without any
  };
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"};
  const std::vector<std::vector<std::string>> declarations = {
      {},
      {"int64", "str", "int64", "str", "int64", "int64", "str?", "int64", "bool?", "float64",
       "float64", "float64?", "float64"},
      {"int64?", "int64", "str", "int64", "float64", "str", "str", "str", "bool", "int64",
       "float32", "str?", "int64?"}};
  for (const OnMulti policy : {OnMulti::First, OnMulti::Last, OnMulti::List, OnMulti::Error}) {
    for (const auto& declared : declarations) {
      std::vector<DtypeWord> dtypes;
      for (std::size_t i = 0; i < names.size(); ++i) {
        dtypes.push_back(declared.empty() ? DtypeWord::undeclared() : *parse_dtype(declared[i]));
      }
      for (std::uint64_t rows : {0, 1, 7, 8, 9, 333}) {
        for (std::size_t threads : {1, 3}) {
          Stores stores = stores_of(shapes, rows, rows * 31 + threads);
          const std::string where = "rows " + std::to_string(rows) + " policy " +
                                    std::to_string(static_cast<int>(policy)) + " declared " +
                                    (declared.empty() ? "none" : declared[0]);
          ASSERT_FALSE(chunks_overflow(stores.chunks));
          auto serial = type_stored_rows(stores.joined, rows, names, dtypes, policy);
          auto split = type_chunked_rows(stores.chunks, names, dtypes, policy, threads);
          ASSERT_EQ(split.has_value(), serial.has_value()) << where;
          if (!serial) {
            EXPECT_EQ(split.error().message, serial.error().message) << where;
            EXPECT_EQ(split.error().kind, serial.error().kind) << where;
            continue;
          }
          EXPECT_EQ(split->rows, serial->rows) << where;
          EXPECT_EQ(split->names, serial->names) << where;
          ASSERT_EQ(split->columns.size(), serial->columns.size()) << where;
          for (std::size_t i = 0; i < names.size(); ++i) {
            expect_same(split->columns[i], serial->columns[i], where + " column " + names[i]);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace jolvan::testing
