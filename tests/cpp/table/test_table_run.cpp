// Row anchoring: a missing field is a null in its own row, nested rows belong to the outer
// row, columns of many automata, limits and bytes covered, the TableSpec checks and their order.
#include <string>

#include "table/table_run.h"
#include "table_test_support.h"

namespace jolvan::testing {
namespace {

// Feeds small JSON texts to table runs and checks rows, nulls, column kinds, errors and the bytes
// covered. Many tests go through extract or column_of, which hand back a finished table or column;
// the batch and pause tests drive TableRun themselves, calling step until a batch is ready, taking
// it with finish_batch, and stopping at SourceEnded. str_cells turns a text column into one
// optional string per row, asking validity before text_at so that a null stays apart from an empty
// string.
std::vector<std::optional<std::string>> str_cells(const ColumnData& column) {
  std::vector<std::optional<std::string>> cells;
  for (std::uint64_t row = 0; row < column.rows; ++row) {
    if (!column.validity.is_valid(row)) {
      cells.emplace_back();
    } else {
      cells.emplace_back(std::string(column.text_at(row)));
    }
  }
  return cells;
}

using Cells = std::vector<std::optional<std::string>>;

TEST(TableRun, MissingFieldIsNullInItsOwnRow) {
  const std::string json =
      R"({"users": [{"name": "a", "role": "x"}, {"name": "b"}, {"name": "c", "role": "z"}]})";
  // The text is 82 bytes long: size 1 splits every longer token, 7 and 64 cut at different places,
  // and 1 << 20 holds it all in one buffer. The table must not depend on that.
  for (std::size_t buffer_size : {1, 7, 64, 1 << 20}) {
    auto table = extract(json, {.rows = "users[*]",
                                .columns = {{"name", "name"}, {"role", "role"}},
                                .buffer_size = buffer_size});
    ASSERT_TRUE(table.has_value()) << table.error().display();
    EXPECT_EQ(table->rows, 3u);
    EXPECT_EQ(str_cells(table->columns[0]), (Cells{"a", "b", "c"}));
    EXPECT_EQ(str_cells(table->columns[1]), (Cells{"x", std::nullopt, "z"}));
    EXPECT_EQ(table->columns[1].validity.null_count, 1u);
    // bytes_covered is filled when a limit ends the run early; this request has none, so it stays
    // empty.
    EXPECT_FALSE(table->bytes_covered.has_value());
  }
}

TEST(TableRun, RootRowsAreTopLevelValues) {
  auto table = extract("{\"a\": \"1\"}\n{\"b\": 2}\n{\"a\": \"3\"}\n",
                       {.rows = "", .columns = {{"a", "a"}}});
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(str_cells(table->columns[0]), (Cells{"1", std::nullopt, "3"}));

  // A top-level array is one row; paths are relative to it.
  auto array = extract(R"([{"a": "x"}, {"a": "y"}])", {.rows = "", .columns = {{"first", "[0].a"}}});
  ASSERT_TRUE(array.has_value());
  EXPECT_EQ(array->rows, 1u);
  EXPECT_EQ(str_cells(array->columns[0]), (Cells{"x"}));
}

TEST(TableRun, ScalarsMatchedByRowsFormNoRow) {
  auto table = extract(R"({"n": [1, 2, 3]})", {.rows = "n[*]", .columns = {{"x", "x"}}});
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->rows, 0u);
  // No row was formed, so the column has no cell to take a type from and is expected to be Mixed.
  EXPECT_EQ(table->columns[0].kind, ColumnKind::Mixed);
}

TEST(TableRun, NestedRowBelongsToTheOuterRow) {
  // rows matches a and a.b; a.b sits inside a, so its id is a second cell of a's row.
  const std::string json = R"({"a": {"id": "outer", "b": {"id": "inner"}}})";
  // The List policy is needed because the one row holds two ids; under the default policy a second
  // match in a row is an error.
  auto table = extract(json, {.rows = "a|a.b", .columns = {{"id", "id"}}, .on_multi = OnMulti::List});
  ASSERT_TRUE(table.has_value()) << table.error().display();
  EXPECT_EQ(table->rows, 1u);
  ASSERT_EQ(table->columns[0].kind, ColumnKind::List);
  ASSERT_EQ(table->columns[0].child->kind, ColumnKind::Str);
  EXPECT_EQ(str_cells(*table->columns[0].child), (Cells{"outer", "inner"}));
}

TEST(TableRun, ManyColumnsAcrossAutomata) {
  // 70 columns need two automata; each column keeps its own values in its own order.
  std::string json;
  for (int row = 0; row < 3; ++row) {
    json += "{";
    for (int c = 0; c < 70; ++c) {
      if (c > 0) json += ",";
      // The number row * 100 + c names its origin: "205" can only be k5 of row 2, so a value that
      // lands in a wrong column or row shows.
      json += "\"k" + std::to_string(c) + "\":\"" + std::to_string(row * 100 + c) + "\"";
    }
    json += "}\n";
  }
  TableRequest request{.rows = "", .columns = {}};
  // Columns are requested from k69 down to k0, against their order in the text, so output column i
  // must be k(69 - i); column 0 is k69 with "69", "169" and "269".
  for (int c = 69; c >= 0; --c) request.columns.push_back({"k" + std::to_string(c), "k" + std::to_string(c)});
  auto table = extract(json, request);
  ASSERT_TRUE(table.has_value());
  ASSERT_EQ(table->columns.size(), 70u);
  for (int i = 0; i < 70; ++i) {
    const int c = 69 - i;
    EXPECT_EQ(table->names[i], "k" + std::to_string(c));
    EXPECT_EQ(str_cells(table->columns[i]),
              (Cells{std::to_string(c), std::to_string(100 + c), std::to_string(200 + c)}));
  }
}

TEST(TableRun, SameValueForTwoColumns) {
  auto table = extract(R"({"a": {"b": [1, 2]}})",
                       {.rows = "", .columns = {{"x", "a"}, {"y", "a"}}});
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->columns[0].kind, ColumnKind::Mixed);
  EXPECT_EQ(table->columns[1].kind, ColumnKind::Mixed);
  EXPECT_TRUE(table->columns[0].values[0].has_value());
  // Both columns match the same object, so the match has to reach each of them and not just the
  // first.
  EXPECT_TRUE(table->columns[1].values[0] == table->columns[0].values[0]);
}

TEST(TableRun, LimitStopsAtABufferAndCoversItsBytes) {
  std::string json;
  for (int i = 0; i < 10; ++i) json += "{\"a\": \"" + std::to_string(i) + "\"}\n";
  // A record is 11 bytes, so the second ends at byte 22, inside the second 16-byte buffer. The
  // covered count must be a multiple of 16 and at least 22, which makes it 32 or more. The third
  // record's closing brace is byte 31 counting from zero, in that same buffer, and still there may
  // be just two rows.
  auto limited = extract(json, {.rows = "", .columns = {{"a", "a"}}, .limit = 2, .buffer_size = 16});
  ASSERT_TRUE(limited.has_value());
  EXPECT_EQ(limited->rows, 2u);
  EXPECT_EQ(str_cells(limited->columns[0]), (Cells{"0", "1"}));
  ASSERT_TRUE(limited->bytes_covered.has_value());
  EXPECT_EQ(*limited->bytes_covered % 16, 0u);
  EXPECT_GE(*limited->bytes_covered, 22u);

  auto whole = extract(json, {.rows = "", .columns = {{"a", "a"}}, .limit = 20});
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->rows, 10u);
  EXPECT_FALSE(whole->bytes_covered.has_value());
}

TEST(TableRun, BatchesKeepTheCellsOfAnOpenRow) {
  // The third row starts at byte 20 and its "3" at byte 25. The cut at 26 falls inside that
  // string, and the one at 40 inside the array of c, when "3" has been read but the row is still
  // open.
  const std::string json = "{\"a\":\"1\"}\n{\"a\":\"2\"}\n{\"a\":\"3\",\"b\":{\"c\":[1,2,3,4,5,6,7,8,9]}}\n";
  TableSpec spec = spec_of({.rows = "", .columns = {{"a", "a"}}});
  TableRunOptions options;
  options.batch_rows = 1;
  // Cut in the middle of the third row, after its "a" has been captured.
  auto run = TableRun::start(spec, std::make_unique<MemoryReader>(MemoryReader::with_cuts(json, {26, 40})), options);
  ASSERT_TRUE(run.has_value());
  Cells all;
  for (;;) {
    auto step = (*run)->step();
    ASSERT_TRUE(step.has_value());
    // The last rows must come out as a batch before SourceEnded, since the loop leaves without
    // calling finish_batch. How many rows each batch holds is not checked, only the cells joined
    // together.
    if (*step == TableRun::StepEnd::SourceEnded) break;
    auto batch = (*run)->finish_batch();
    ASSERT_TRUE(batch.has_value());
    for (auto& cell : str_cells(batch->columns[0])) all.push_back(cell);
  }
  EXPECT_EQ(all, (Cells{"1", "2", "3"}));
}

// A run with a pause_bytes returns Paused after each stretch of that many bytes without a full
// batch, and the steps after it go on where it stopped: the rows are those of a run that never
// pauses, with the limit and bytes covered alike.
TEST(TableRun, PausedStepsGoOnWhereTheyStopped) {
  std::string json;
  for (int i = 0; i < 40; ++i) json += "{\"a\": \"" + std::to_string(i) + "\"}\n";
  for (const std::optional<std::uint64_t> limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(25)}) {
    TableSpec spec = spec_of({.rows = "", .columns = {{"a", "a"}}});
    spec.limit = limit;
    TableRunOptions options;
    options.pause_bytes = 50;
    auto run = TableRun::start(spec, std::make_unique<MemoryReader>(MemoryReader::with_buffer_size(json, 16)), options);
    ASSERT_TRUE(run.has_value());
    int pauses = 0;
    auto step = (*run)->step();
    for (; step && *step == TableRun::StepEnd::Paused; step = (*run)->step()) ++pauses;
    ASSERT_TRUE(step.has_value());
    ASSERT_EQ(*step, TableRun::StepEnd::BatchReady);
    // The text is 10 * 11 + 30 * 12 = 470 bytes, and the first 25 records take 290. If a stretch
    // of 50 is rounded up to whole 16-byte buffers it is 64 bytes, which gives 7 and 4 full
    // stretches; the bounds leave one to spare.
    EXPECT_GE(pauses, limit ? 3 : 6);
    auto table = (*run)->finish_batch();
    ASSERT_TRUE(table.has_value());
    Cells expected;
    for (int i = 0; i < (limit ? 25 : 40); ++i) expected.push_back(std::to_string(i));
    EXPECT_EQ(str_cells(table->columns[0]), expected);
    EXPECT_EQ(table->bytes_covered.has_value(), limit.has_value());
    // Once the last batch is taken the run reports its end, also when the limit and not the source
    // stopped it.
    EXPECT_EQ((*run)->step().value(), TableRun::StepEnd::SourceEnded);
  }
}

TEST(TableRun, ChecksInOrder) {
  const auto error_of = [](TableRequest request) {
    auto table = extract("{}", request);
    EXPECT_FALSE(table.has_value());
    return table ? std::string() : table.error().display();
  };
  EXPECT_EQ(error_of({.rows = "", .columns = {}}), "invalid input: table has no columns");
  // The path of y is broken too, but the empty path of x is what gets reported.
  EXPECT_EQ(error_of({.rows = "", .columns = {{"x", ""}, {"y", "["}}}),
            "invalid input: column \"x\" has an empty path; a column must be inside the row, not "
            "the row itself");
  // A bad column path comes before a bad rows path and before unknown declarations.
  const std::string bad_column = error_of({.rows = "[", .columns = {{"y", "a["}}, .dtypes = {{"zz", "int"}}});
  EXPECT_TRUE(bad_column.starts_with("failed to compile query \"([).(a[)\"")) << bad_column;
  // Two messages are accepted, since the error may name the joined query or the rows path alone.
  const std::string bad_rows = error_of({.rows = "a[", .columns = {{"y", "b"}}, .dtypes = {{"zz", "int"}}});
  EXPECT_TRUE(bad_rows.starts_with("failed to compile query \"(a[).(b)\"") ||
              bad_rows.starts_with("failed to compile query \"a[\"")) << bad_rows;
  EXPECT_EQ(error_of({.rows = "", .columns = {{"y", "b"}}, .dtypes = {{"zz", "int"}}}),
            "invalid input: dtype declared for unknown column \"zz\"");
}

TEST(TableRun, MalformedAndTruncatedInputFail) {
  auto truncated = extract("{\"a\": \"1\"}\n{\"a\": [1, 2", {.rows = "", .columns = {{"a", "a"}}});
  // The first line is a complete row, but the answer is the error alone; no partial table comes
  // back.
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind, RunError::Kind::Incomplete);
  // The bracket follows a finished value, so more input could not repair it and the kind differs
  // from that of the truncated text.
  auto corrupt = extract("{\"a\": \"1\"}]", {.rows = "", .columns = {{"a", "a"}}});
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().kind, RunError::Kind::Corrupted);
}

TEST(TableRun, OnMultiPolicies) {
  const std::string json = R"({"t": [1, 2]}
{"t": [3]}
{"u": 0})";
  auto refused = column_of(json, "t[*]");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().display(),
            "data does not fit the requested shape: column \"c\" matched 2 times in one row; "
            "pass on_multi=\"list\", \"first\" or \"last\" to say which value to keep");
  auto first = column_of(json, "t[*]", "", OnMulti::First);
  ASSERT_TRUE(first.has_value());
  // The third row has no t: its slot in ints is 0, and only the validity tells it from a real
  // zero.
  EXPECT_EQ(first->ints, (std::vector<std::int64_t>{1, 3, 0}));
  EXPECT_EQ(first->validity.null_count, 1u);
  auto last = column_of(json, "t[*]", "", OnMulti::Last);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->ints, (std::vector<std::int64_t>{2, 3, 0}));
  // A single match is not wrapped: one row holds an array, another a scalar.
  auto listed = column_of(json, "t[*]", "", OnMulti::List);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->kind, ColumnKind::Mixed);
}

}  // namespace
}  // namespace jolvan::testing
