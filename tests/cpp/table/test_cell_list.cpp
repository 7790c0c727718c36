// Compact cells: integers and strings kept in place until a cell of another kind arrives, then
// values; the same values either way, and an open row's cells kept across batches.
#include <gtest/gtest.h>

#include "table/cell_list.h"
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
