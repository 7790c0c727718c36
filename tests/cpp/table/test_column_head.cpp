// The first rows of a typed column, copied: values, validity, string and list offsets, for
// every kind, and a head longer than the column.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "table/column_head.h"
#include "table_test_support.h"

namespace jolvan {
namespace {

using testing::column_of;

TEST(ColumnHead, CopiesTheFirstRowsOfEveryKind) {
  struct Case {
    std::string ndjson;
    std::string dtype;
  };
  const std::vector<Case> cases = {
      {"{\"v\":1}\n{}\n{\"v\":3}", ""},
      {"{\"v\":1.5}\n{}\n{\"v\":3}", ""},
      {"{\"v\":true}\n{}\n{\"v\":false}", ""},
      {"{\"v\":\"ab\"}\n{}\n{\"v\":\"c\"}", ""},
      {"{\"v\":\"2024-01-01\"}\n{}\n{\"v\":\"2024-01-02\"}", "timestamp"},
      {"{\"v\":\"00112233445566778899aabbccddeeff\"}\n{}\n{\"v\":\"00112233445566778899aabbccddee00\"}", "uuid"},
      {"{\"v\":1}\n{}\n{\"v\":3}", "int16"},
      {"{\"v\":1}\n{}\n{\"v\":3}", "float32"},
      {"{\"v\":1.25}\n{}\n{\"v\":3}", "decimal(10,2)"},
      {"{\"v\":[1,2]}\n{}\n{\"v\":[3]}", ""},
      {"{\"v\":{\"a\":1}}\n{}\n{\"v\":\"x\"}", ""},
  };
  for (const Case& c : cases) {
    auto column = column_of(c.ndjson, "v", c.dtype);
    ASSERT_TRUE(column.has_value()) << c.ndjson;
    const ColumnData head = column_head(*column, 2);
    // The expected column is typed afresh from the text cut at its last newline. No case ends in a
    // newline, so the cut drops exactly the third record, and the head of three rows must match a
    // column that never had a third.
    auto expected = column_of(c.ndjson.substr(0, c.ndjson.rfind('\n')), "v", c.dtype);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(head.kind, column->kind) << c.ndjson;
    EXPECT_EQ(head.rows, 2u);
    // A Mixed column shows a missing cell as an empty optional in values, so its cells are checked
    // there; the other kinds are checked through the validity bitmap.
    if (head.kind == ColumnKind::Mixed) {
      EXPECT_TRUE(head.values[0].has_value());
      EXPECT_FALSE(head.values[1].has_value());
    } else {
      EXPECT_EQ(head.validity.null_count, 1u) << c.ndjson;
      EXPECT_TRUE(head.validity.is_valid(0));
      EXPECT_FALSE(head.validity.is_valid(1));
    }
    EXPECT_EQ(head.ints, expected->ints) << c.ndjson;
    EXPECT_EQ(head.bytes, expected->bytes) << c.ndjson;
    EXPECT_EQ(head.offsets, expected->offsets) << c.ndjson;
    EXPECT_EQ(head.text, expected->text) << c.ndjson;
    EXPECT_EQ(head.decimals == expected->decimals, true) << c.ndjson;
    EXPECT_EQ(head.values.size(), expected->values.size()) << c.ndjson;
    // The list rows are [1,2], missing and [3], so the full offsets are 0, 2, 2, 3. Two rows end
    // at offset 2, and the child has to be cut there as well, leaving out the element 3.
    if (head.kind == ColumnKind::List) {
      EXPECT_EQ(head.child->rows, 2u);
    }
  }
}

TEST(ColumnHead, LongerThanTheColumnCopiesItAll) {
  auto column = column_of("{\"v\":\"a\"}\n{\"v\":\"b\"}", "v");
  ASSERT_TRUE(column.has_value());
  // Asking for 10 rows of a two-row column is valid: the count is clamped to the rows there are.
  // Neither row is null, so the copy has no bitmap either.
  const ColumnData head = column_head(*column, 10);
  EXPECT_EQ(head.rows, 2u);
  EXPECT_FALSE(head.validity.has_bitmap());
  EXPECT_EQ(std::string(head.text.begin(), head.text.end()), "ab");
}

}  // namespace
}  // namespace jolvan
