// The Arrow export of every column kind: formats, buffers, validity, children, the refusals of
// Mixed columns, release and the export counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "arrow_ffi/export_column.h"
#include "support/memory_reader.h"
#include "table/dtype.h"
#include "table/table_run.h"

namespace jolvan {
namespace {

ColumnData column_of(std::string_view ndjson, std::string_view dtype = "") {
  TableSpec spec;
  // The column is named c but reads the key v, so a test can tell the name given to export_column
  // from the source key.
  spec.columns = {{"c", "v"}};
  // An empty dtype leaves the type to be inferred from the values. A given one is dereferenced
  // without a check, so it has to be a valid dtype.
  if (!dtype.empty()) spec.dtypes.emplace_back("c", *parse_dtype(dtype));
  auto run = TableRun::start(spec, std::make_unique<MemoryReader>(MemoryReader::with_buffer_size(ndjson, 1 << 20)), {});
  EXPECT_TRUE(run.has_value());
  EXPECT_TRUE((*run)->step().has_value());
  auto table = (*run)->finish_batch();
  EXPECT_TRUE(table.has_value());
  return std::move(table->columns[0]);
}

// Releases the pair at scope end, even when an assertion returns early. Copying an Exported would
// make two destructors release the same pair, so one is built for each export.
struct Exported {
  ExportedColumn pair;
  ~Exported() { release_exported(pair); }
};

TEST(ExportColumn, FormatsOfEveryKind) {
  struct Case {
    std::string ndjson;
    std::string dtype;
    std::string format;
    std::int64_t buffers;
  };
  // Fixed-width kinds have two buffers, validity and values. Strings have three, with offsets in
  // between. A list has validity and offsets, its elements being in the child, and the null type
  // has no buffers.
  const std::vector<Case> cases = {
      {"{\"v\":1}", "", "l", 2},
      {"{\"v\":1.5}", "", "g", 2},
      {"{\"v\":true}", "", "b", 2},
      {"{\"v\":\"x\"}", "", "U", 3},
      {"{\"v\":\"2024-01-01\"}", "timestamp", "tsu:UTC", 2},
      {"{\"v\":\"00112233445566778899aabbccddeeff\"}", "uuid", "w:16", 2},
      {"{\"v\":1}", "int8", "c", 2},
      {"{\"v\":1}", "int16", "s", 2},
      {"{\"v\":1}", "int32", "i", 2},
      {"{\"v\":1}", "float32", "f", 2},
      {"{\"v\":1}", "decimal(20,0)", "d:20,0", 2},
      {"{\"v\":[1]}", "", "+L", 2},
      {"{}", "", "n", 0},
  };
  const ExportCounters before = export_counters();
  for (const Case& c : cases) {
    auto exported = export_column("c", column_of(c.ndjson, c.dtype));
    ASSERT_TRUE(exported.has_value()) << c.format;
    // Scoped to the loop body, so the column is released before the next case and before the
    // counters are read again.
    Exported held{*exported};
    EXPECT_STREQ(held.pair.schema.format, c.format.c_str());
    EXPECT_STREQ(held.pair.schema.name, "c");
    EXPECT_EQ(held.pair.schema.flags, ARROW_FLAG_NULLABLE);
    EXPECT_EQ(held.pair.array.length, 1);
    EXPECT_EQ(held.pair.array.n_buffers, c.buffers) << c.format;
  }
  const ExportCounters after = export_counters();
  // The list's child is an array of its own.
  EXPECT_EQ(after.exported - before.exported, cases.size() + 1);
  // Thirteen cases and the list's one child make 14 arrays, and as many releases.
  EXPECT_EQ(after.released - before.released, cases.size() + 1);
}

TEST(ExportColumn, ValuesValidityAndChildren) {
  ColumnData ints = column_of("{\"v\":5}\n{}\n{\"v\":-3}");
  // Taken before the move, since the vector is given away on the next line; the address is what
  // shows that no copy was made.
  const void* values = ints.ints.data();
  auto exported = export_column("n", std::move(ints));
  ASSERT_TRUE(exported.has_value());
  Exported held{*exported};
  EXPECT_EQ(held.pair.array.null_count, 1);
  // The values are handed over, not copied.
  EXPECT_EQ(held.pair.array.buffers[1], values);
  // Validity bits run from the lowest bit up: rows 0 and 2 are valid and row 1 is null, giving
  // 101.
  EXPECT_EQ(static_cast<const std::uint8_t*>(held.pair.array.buffers[0])[0], 0b101);

  auto bools = export_column("b", column_of("{\"v\":true}\n{\"v\":false}\n{\"v\":true}"));
  Exported held_bools{*bools};
  // Without nulls the validity buffer is left out, so a reader has to accept a null pointer here.
  EXPECT_EQ(held_bools.pair.array.buffers[0], nullptr);
  // Bool values are packed one bit per row, lowest bit first: true, false, true gives 101.
  EXPECT_EQ(static_cast<const std::uint8_t*>(held_bools.pair.array.buffers[1])[0], 0b101);

  auto small = export_column("s", column_of("{\"v\":-128}\n{\"v\":127}", "int8"));
  Exported held_small{*small};
  // Both ends of the int8 range, read one byte apart. Values left in wider storage would not put
  // 127 in the second byte.
  const auto* bytes = static_cast<const std::int8_t*>(held_small.pair.array.buffers[1]);
  EXPECT_EQ(bytes[0], -128);
  EXPECT_EQ(bytes[1], 127);

  auto texts = export_column("t", column_of("{\"v\":\"ab\"}\n{}\n{\"v\":\"c\"}"));
  Exported held_texts{*texts};
  // Three rows need four offsets. "ab" ends at 2, the null row repeats 2 as an empty span, and "c"
  // ends at 3.
  const auto* offsets = static_cast<const std::int64_t*>(held_texts.pair.array.buffers[1]);
  EXPECT_EQ(offsets[0], 0);
  EXPECT_EQ(offsets[1], 2);
  EXPECT_EQ(offsets[2], 2);
  EXPECT_EQ(offsets[3], 3);
  // The null adds no bytes, so the texts lie back to back. The offsets mark their ends, hence a
  // comparison by length.
  EXPECT_EQ(std::memcmp(held_texts.pair.array.buffers[2], "abc", 3), 0);

  auto list = export_column("l", column_of("{\"v\":[1,2]}\n{\"v\":[3]}"));
  Exported held_list{*list};
  ASSERT_EQ(held_list.pair.schema.n_children, 1);
  EXPECT_STREQ(held_list.pair.schema.children[0]->name, "item");
  EXPECT_STREQ(held_list.pair.schema.children[0]->format, "l");
  // The child holds the elements of both rows end to end, 2 + 1 = 3.
  EXPECT_EQ(held_list.pair.array.children[0]->length, 3);

  // The explicit length keeps the NUL inside the view. A C string cannot carry such a name, so it
  // is exported as empty rather than cut to "a".
  auto nul = export_column(std::string_view("a\0b", 3), column_of("{\"v\":1}"));
  Exported held_nul{*nul};
  EXPECT_STREQ(held_nul.pair.schema.name, "");

  // No row has a value, so the column is of the null type and both rows count as null.
  auto absent = export_column("x", column_of("{}\n{}"));
  Exported held_absent{*absent};
  EXPECT_EQ(held_absent.pair.array.null_count, 2);
}

TEST(ExportColumn, RefusesMixedColumns) {
  const ExportCounters before = export_counters();
  auto objects = export_column("o", column_of("{\"v\":{}}\n{\"v\":{\"a\":1}}"));
  ASSERT_FALSE(objects.has_value());
  // The suggested path is built from the column name passed to the export, o, and not from the
  // source key v.
  EXPECT_EQ(objects.error(),
            "column \"o\" holds JSON objects; struct columns are deliberately not supported \u2014 "
            "extract the fields you need as their own columns (e.g. \"o.field\"), or take the rows "
            "via to_dict()");
  // The conflict here lies inside a single row: the array mixes a number and a string, so a list
  // type has no one element type to use.
  auto arrays = export_column("a", column_of("{\"v\":[1,\"x\"]}"));
  ASSERT_FALSE(arrays.has_value());
  EXPECT_TRUE(arrays.error().starts_with("column \"a\" holds arrays with no single element type"));
  EXPECT_NE(arrays.error().find("(e.g. \"a[*]\")"), std::string::npos);
  auto mixed = export_column("m", column_of("{\"v\":1}\n{\"v\":\"x\"}"));
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error(),
            "column \"m\" holds mixed types and has no single Arrow type; convert with "
            "to_dict()/to_polars(), or declare a dtype to narrow the data");
  const ExportCounters after = export_counters();
  // The totals must not move at all, which is stricter than exports matching releases: a refused
  // column is not counted as exported even briefly.
  EXPECT_EQ(after.exported, before.exported);
  EXPECT_EQ(after.released, before.released);
}

}  // namespace
}  // namespace jolvan
