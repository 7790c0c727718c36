// Compact cells: integers and strings kept in place until a cell of another kind arrives, then
// values; the same values either way, and an open row's cells kept across batches.
#include <gtest/gtest.h>

#include "table/cell_list.h"
#include "table/compact_column.h"
#include "table_test_support.h"

namespace jolvan::testing {
namespace {

TEST(CellList, FallsBackToValuesKeepingEveryCell) {
  CellList cells;
  cells.push_integer(1);
  cells.push_integer(-2);
  EXPECT_EQ(cells.form(), CellList::Form::Integers);
  cells.push_string("a\\u00e9");
  EXPECT_EQ(cells.form(), CellList::Form::Values);
  cells.push_value(Value::boolean(true));
  const std::vector<Value> values = cells.take_values();
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0], Value::number(Number::from_integer(1)));
  EXPECT_EQ(values[1], Value::number(Number::from_integer(-2)));
  EXPECT_EQ(values[2], Value::string("a\u00e9"));
  EXPECT_EQ(values[3], Value::boolean(true));
  EXPECT_EQ(cells.size(), 0u);
}

TEST(CellList, KeepFromRenumbersStrings) {
  CellList cells;
  for (std::string_view raw : {"ab", "c", "", "def"}) cells.push_string(raw);
  cells.keep_from(2);
  ASSERT_EQ(cells.size(), 2u);
  EXPECT_EQ(cells.string_at(0), "");
  EXPECT_EQ(cells.string_at(1), "def");
}

TEST(CellList, MixedKindsInOneColumnTypeAsTheValuesWould) {
  // Integers then a float, strings then a number, and a null among integers all leave the
  // compact form and are inferred from values.
  auto floats = column_of("{\"v\":1}\n{\"v\":2}\n{\"v\":0.5}", "v");
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(floats->kind, ColumnKind::Float);
  EXPECT_EQ(floats->floats, (std::vector<double>{1, 2, 0.5}));
  auto mixed = column_of("{\"v\":\"a\"}\n{\"v\":2}", "v");
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->kind, ColumnKind::Mixed);
  auto nulls = column_of("{\"v\":1}\n{\"v\":null}\n{\"v\":3}", "v");
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->kind, ColumnKind::Int);
  EXPECT_EQ(nulls->validity.null_count, 1u);
  // A compact string column declared as another type goes through the conversion.
  auto timestamps = column_of("{\"v\":\"2024-01-01\"}", "v", "timestamp");
  ASSERT_TRUE(timestamps.has_value());
  EXPECT_EQ(timestamps->kind, ColumnKind::Timestamp);
  auto refused = column_of("{\"v\":\"x\"}", "v", "int64");
  ASSERT_FALSE(refused.has_value());
}

}  // namespace
}  // namespace jolvan::testing

namespace jolvan::testing {
namespace {

bool same_column(const ColumnData& a, const ColumnData& b) {
  if (a.kind != b.kind || a.rows != b.rows || a.validity.null_count != b.validity.null_count) return false;
  for (std::uint64_t row = 0; row < a.rows; ++row) {
    if (a.validity.is_valid(row) != b.validity.is_valid(row)) return false;
    if (!a.validity.is_valid(row)) continue;
    if (a.kind == ColumnKind::Int && a.ints[row] != b.ints[row]) return false;
    if (a.kind == ColumnKind::Str && a.text_at(row) != b.text_at(row)) return false;
  }
  return true;
}

// Whenever the compact path types a column, the general path over the same cells as values
// gives the same column.
TEST(CellList, CompactTypingAgreesWithTheGeneralPath) {
  std::uint64_t seed = 12345;
  const auto next = [&seed](std::uint64_t bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % bound;
  };
  int compact_cases = 0;
  for (int round = 0; round < 2000; ++round) {
    const bool strings = next(2) == 0;
    CellList cells;
    std::vector<std::uint32_t> offsets{0};
    const std::uint64_t rows = next(6);
    for (std::uint64_t row = 0; row < rows; ++row) {
      const std::uint64_t count = next(4) == 0 ? 2 : next(2);
      for (std::uint64_t i = 0; i < count; ++i) {
        if (strings) {
          const std::string raw = next(5) == 0 ? "\\u00e9" : std::string(next(4), 'a' + static_cast<char>(next(3)));
          cells.push_string(raw);
        } else {
          cells.push_integer(static_cast<std::int64_t>(next(1000)) - 500);
        }
      }
      offsets.push_back(static_cast<std::uint32_t>(cells.size()));
    }
    for (OnMulti policy : {OnMulti::Error, OnMulti::First, OnMulti::Last, OnMulti::List}) {
      for (DtypeWord dtype : {DtypeWord::undeclared(), *parse_dtype("int64"), *parse_dtype("str?")}) {
        auto compact = type_compact_column(cells, offsets, rows, dtype, policy);
        if (!compact) continue;
        ++compact_cases;
        CellList copy = cells;
        std::vector<Value> values = copy.take_values();
        auto resolved = resolve_on_multi("c", values, offsets, rows, policy);
        ASSERT_TRUE(resolved.has_value());
        auto general = type_column(std::move(*resolved), dtype, "c");
        ASSERT_TRUE(general.has_value());
        EXPECT_TRUE(same_column(*compact, *general)) << "round " << round;
      }
    }
  }
  EXPECT_GT(compact_cases, 1000);
}

}  // namespace
}  // namespace jolvan::testing

namespace jolvan::testing {
namespace {

// Every string cell holds the text decoding gives, whichever way it was stored: plain ASCII,
// escapes or non-ASCII bytes placed before, on and after a word boundary, valid or not.
TEST(CellList, StringCellsHoldTheDecodedText) {
  const std::vector<std::string> raws = {
      "", "a", "abcdefg", "abcdefgh", "abcdefghi", "\\n", "abcdefg\\\"", "abcdefgh\\\\x",
      "\\u00e9abcdefgh", "caf\xc3\xa9", "abcdefg\xc3\xa9", "abcdefgh\xe2\x82\xac!",
      "\xff", "abcdefgh\xc3", "bad \xed\xa0\x80 surrogate", "\x7f\x01~", "\\/ok/", "12345678\\t"};
  CellList cells;
  for (const std::string& raw : raws) cells.push_string(raw);
  ASSERT_EQ(cells.form(), CellList::Form::Strings);
  ASSERT_EQ(cells.size(), raws.size());
  for (std::size_t i = 0; i < raws.size(); ++i) {
    EXPECT_EQ(cells.string_at(i), decode_string(raws[i])) << "cell " << i;
  }
}

// Captured atoms become the cells read_atom's values would give: integers in the compact
// form, every other atom (beyond 64 bits, fractions, literals) as its value.
TEST(CellList, CapturedAtomsAreReadAsReadAtomReadsThem) {
  const std::vector<std::string> atoms = {
      "0", "-0", "7", "-12", "000123", "9223372036854775807", "-9223372036854775808",
      "9223372036854775808", "-9223372036854775809", "1000000000000000000", "9999999999999999999",
      "10000000000000000000", "123456789012345678901", "1.5", "-2e3", "1E+2", "true", "false",
      "null"};
  std::string ndjson;
  for (const std::string& atom : atoms) ndjson += "{\"v\":" + atom + "}\n";
  auto column = column_of(ndjson, "v");
  ASSERT_TRUE(column.has_value());
  ASSERT_EQ(column->kind, ColumnKind::Mixed);
  ASSERT_EQ(column->values.size(), atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i) {
    const Value expected = read_atom(atoms[i]);
    if (expected.type() == JsonType::Null) {
      EXPECT_FALSE(column->values[i].has_value()) << atoms[i];
      continue;
    }
    ASSERT_TRUE(column->values[i].has_value()) << atoms[i];
    EXPECT_EQ(*column->values[i], expected) << atoms[i];
  }
  // Integers alone stay compact and exact at both ends of the range.
  auto integers = column_of("{\"v\":-9223372036854775808}\n{\"v\":9223372036854775807}\n"
                            "{\"v\":-0}\n{\"v\":0042}", "v");
  ASSERT_TRUE(integers.has_value());
  ASSERT_EQ(integers->kind, ColumnKind::Int);
  EXPECT_EQ(integers->ints, (std::vector<std::int64_t>{INT64_MIN, INT64_MAX, 0, 42}));
}

}  // namespace
}  // namespace jolvan::testing
