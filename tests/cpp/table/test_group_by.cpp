// Group-by: aggregate texts and output names, the group table's key equality, batch columns
// read in place, and whole runs over NDJSON against hand-computed answers (missing and null
// keys, 1 and 1.0, exact sums past int64, float sums, min/max/mean, distinct counts, first and
// last, the group limit, batches and buffers of any size).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "table/batch_column.h"
#include "table/distinct_strings.h"
#include "table/group_by_run.h"
#include "table/group_by_spec.h"
#include "table/group_table.h"
#include "group_by_test_support.h"
#include "table_test_support.h"

namespace jolvan::testing {
namespace {

Value integer(std::int64_t value) { return Value::number(Number::from_integer(value)); }
Value text(std::string value) { return Value::string(std::move(value)); }

// ---- Aggregate texts and output names ----

TEST(GroupBySpec, AggregateTextsAndTheirRefusals) {
  struct Case {
    std::string op;
    std::optional<std::string> path;
    std::string refusal;  // empty: accepted
  };
  // An empty refusal marks an accepted case. "count" is the one operation without a path: giving
  // it one is refused, as is leaving the path out for the others. The messages repeat the
  // operation as the caller spelled it, "avg" rather than "mean".
  const std::vector<Case> cases = {
      {"count", std::nullopt, ""},
      {"sum", "a.b", ""},
      {"avg", "x", ""},
      {"count", "x", "aggregate \"n\": \"count\" counts rows and takes no path"},
      {"avg", std::nullopt, "aggregate \"n\" (avg) needs a path: (\"avg\", \"some.path\")"},
      {"first", std::nullopt, "aggregate \"n\" (first) needs a path: (\"first\", \"some.path\")"},
      {"median", "x",
       "unknown aggregate \"median\" for \"n\"; expected \"count\", \"sum\", \"min\", \"max\", "
       "\"mean\", \"count_unique\", \"first\", or \"last\""},
      // An unknown op is reported before a missing path; op names are case-sensitive.
      {"Sum", std::nullopt,
       "unknown aggregate \"Sum\" for \"n\"; expected \"count\", \"sum\", \"min\", \"max\", "
       "\"mean\", \"count_unique\", \"first\", or \"last\""},
  };
  for (const Case& c : cases) {
    auto spec = make_aggregate_spec("n", c.op, c.path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(spec.has_value()) << c.op << ": " << spec.error();
    } else {
      ASSERT_FALSE(spec.has_value()) << c.op;
      EXPECT_EQ(spec.error(), c.refusal);
    }
  }
  EXPECT_EQ(make_aggregate_spec("m", "avg", "x")->op, AggregateOp::Mean);
  // The column name is quoted with escapes, so a quote inside it appears as \" in the message.
  EXPECT_EQ(aggregate_form_refusal("a\"b"), "agg \"a\\\"b\" must be \"count\" or an (op, path) tuple");
}

TEST(GroupBySpec, OutputNames) {
  GroupBySpec spec;
  spec.keys = {{"repo", "repo.name"}};
  // The spec is grown step by step: a key alone is refused, one aggregate makes it valid, and each
  // later change adds one clash.
  EXPECT_EQ(check_output_names(spec).error(), "agg= must name at least one aggregate");
  spec.aggregates = {{"n", AggregateOp::Count, std::nullopt}};
  EXPECT_TRUE(check_output_names(spec).has_value());
  spec.aggregates.push_back({"repo", AggregateOp::Count, std::nullopt});
  EXPECT_EQ(check_output_names(spec).error(),
            "output column \"repo\" appears more than once across by= and agg=");
  // The clashing aggregate is removed first, so that the last check can fail only because two keys
  // share the name "repo".
  spec.aggregates.pop_back();
  spec.keys.push_back({"repo", "x"});
  EXPECT_FALSE(check_output_names(spec).has_value());
}

TEST(GroupBySpec, TableColumnsAreTheKeysThenTheAggregatesWithAPath) {
  GroupBySpec spec;
  spec.rows = "events[*]";
  spec.keys = {{"k", "type"}};
  spec.aggregates = {{"n", AggregateOp::Count, std::nullopt},
                     {"s", AggregateOp::Sum, "size"},
                     {"u", AggregateOp::CountUnique, "actor"}};
  spec.on_multi = OnMulti::Last;
  // The count has no path and therefore no column, so an aggregate's position in the spec is not
  // its position among the columns: "u" is aggregate 2 and column 2 just because one key adds a
  // place and one count takes it away.
  const TableSpec table = group_by_table_spec(spec);
  EXPECT_EQ(table.rows, "events[*]");
  ASSERT_EQ(table.columns.size(), 3u);
  EXPECT_EQ(table.columns[0].path, "type");
  EXPECT_EQ(table.columns[1].path, "size");
  EXPECT_EQ(table.columns[2].path, "actor");
  EXPECT_EQ(table.on_multi, OnMulti::Last);
  // A row limit would leave rows out of the groups, so the derived table spec carries none.
  EXPECT_FALSE(table.limit.has_value());
}

// ---- The group table ----

// A key cell holding `value`; Missing for null.
BatchCell held(Value* value) {
  // The cell points at the caller's value instead of copying it, so that value must outlive the
  // cell's use. A cell left at its defaults is Missing.
  BatchCell cell;
  if (value != nullptr) {
    cell.kind = BatchCell::Kind::Held;
    cell.value = value;
  }
  return cell;
}

BatchCell in_place_integer(std::int64_t value) {
  BatchCell cell;
  cell.kind = BatchCell::Kind::Integer;
  cell.integer = value;
  return cell;
}

BatchCell in_place_string(std::string_view text) {
  BatchCell cell;
  cell.kind = BatchCell::Kind::String;
  cell.text = text;
  return cell;
}

TEST(GroupTable, KeysByValueEqualityInCreationOrder) {
  GroupTable groups(1);
  Value one = integer(1);
  Value one_point_zero = Value::number(classify_number("1.0"));
  Value ten_e_minus_one = Value::number(classify_number("10e-1"));
  Value one_text = text("1");
  Value null = Value::null();
  // Wraps a single cell as a key tuple of one, which is what a table built with GroupTable(1)
  // expects.
  const auto group_of = [&](Value* key) {
    const BatchCell cell = held(key);
    return groups.find_or_add(std::span(&cell, 1));
  };
  // The string "1" comes first and takes group 0. The number 1 must then open a group of its own,
  // since text and number are different keys even when spelled alike.
  EXPECT_EQ(group_of(&one_text).group, 0u);
  const auto first_one = group_of(&one);
  EXPECT_TRUE(first_one.created);
  EXPECT_EQ(first_one.group, 1u);
  // Numbers compare by value, not by spelling: 1, 1.0 and 10e-1 all land in group 1.
  EXPECT_EQ(group_of(&one_point_zero).group, 1u);
  EXPECT_FALSE(group_of(&ten_e_minus_one).created);
  // A missing key (null pointer) and an explicit null share one group.
  const auto missing = group_of(nullptr);
  EXPECT_TRUE(missing.created);
  EXPECT_EQ(group_of(&null).group, missing.group);
  // Six lookups leave three groups: the text "1", the number 1, and null.
  EXPECT_EQ(groups.size(), 3u);
  // The stored key is the first spelling seen.
  const std::vector<Value> keys = groups.take_key_column(0);
  EXPECT_EQ(keys[1].as_number().kind, Number::Kind::Integer);
  EXPECT_TRUE(keys[2].is_null());
}

TEST(GroupTable, TuplesCompareEveryKey) {
  GroupTable groups(2);
  Value a = text("a"), b = text("b"), x = integer(7);
  // The tuples share their parts on purpose. (a, 7) and (7, a) hold the same values in another
  // order, and (a, missing) agrees with (a, 7) in its first key, so a comparison that ignored
  // order or stopped after one key would merge groups.
  std::vector<BatchCell> ax{held(&a), held(&x)}, bx{held(&b), held(&x)}, xa{held(&x), held(&a)},
      a_missing{held(&a), held(nullptr)};
  EXPECT_EQ(groups.find_or_add(ax).group, 0u);
  EXPECT_EQ(groups.find_or_add(bx).group, 1u);
  EXPECT_EQ(groups.find_or_add(xa).group, 2u);
  EXPECT_EQ(groups.find_or_add(a_missing).group, 3u);
  // Looking up the first tuple again finds group 0 and adds nothing, which the size of 4 confirms.
  EXPECT_EQ(groups.find_or_add(ax).group, 0u);
  EXPECT_EQ(groups.size(), 4u);
}

TEST(GroupTable, ManyGroupsSurviveRehashing) {
  GroupTable groups(1);
  // The first round creates 20000 groups and the second must find each of them again under its old
  // number, although the table has grown in between. New keys arrive in the order of i, so i is
  // also the expected group.
  for (int round = 0; round < 2; ++round) {
    for (std::int64_t i = 0; i < 20000; ++i) {
      // The key lives for one iteration, while the cell merely points at it. Finding the group in
      // the second round therefore depends on the table keeping its own key.
      Value key = i % 2 == 0 ? integer(i) : text(std::to_string(i));
      const BatchCell cell = held(&key);
      const auto found = groups.find_or_add(std::span(&cell, 1));
      EXPECT_EQ(found.group, static_cast<std::size_t>(i));
      EXPECT_EQ(found.created, round == 0);
    }
  }
}

// Cells read in place (integers, decoded strings) find the groups of the values they equal,
// whichever form created the group.
TEST(GroupTable, InPlaceCellsMatchHeldValues) {
  GroupTable groups(1);
  Value one_point_zero = Value::number(classify_number("1.0"));
  Value one_text = text("1");
  Value null = Value::null();
  const auto group_of = [&](const BatchCell& cell) {
    return groups.find_or_add(std::span(&cell, 1));
  };
  // The group is created by the held value 1.0 and then found by the in-place integer 1. The
  // following pairs run the other way, with the in-place cell creating the group and the held
  // value finding it. This requires equal keys to hash alike in whichever form they arrive.
  EXPECT_EQ(group_of(held(&one_point_zero)).group, 0u);
  EXPECT_EQ(group_of(in_place_integer(1)).group, 0u);
  EXPECT_EQ(group_of(in_place_string("1")).group, 1u);
  EXPECT_EQ(group_of(held(&one_text)).group, 1u);
  EXPECT_EQ(group_of(in_place_integer(2)).group, 2u);
  Value two = integer(2);
  EXPECT_FALSE(group_of(held(&two)).created);
  // A held null and a missing cell share group 3, but the empty string is a real key and gets
  // group 4.
  EXPECT_EQ(group_of(held(&null)).group, 3u);
  EXPECT_EQ(group_of(BatchCell{}).group, 3u);
  EXPECT_EQ(group_of(in_place_string("")).group, 4u);
  EXPECT_EQ(groups.size(), 5u);
  const std::vector<Value> keys = groups.take_key_column(0);
  // Groups created from in-place cells still give ordinary values in the key column, so they can
  // be typed like those created from held ones.
  EXPECT_EQ(keys[1], text("1"));
  EXPECT_EQ(keys[2], integer(2));
  EXPECT_EQ(keys[4], text(""));
}

// A single string key read in place is found by its text first: texts alike in their first
// bytes and length, more texts than are remembered, and the other forms of a key still find
// their own groups, created in first-seen order.
TEST(GroupTable, StringKeysFoundByTheirTextKeepTheirGroups) {
  GroupTable groups(1);
  const auto group_of = [&](const BatchCell& cell) {
    return groups.find_or_add(std::span(&cell, 1));
  };
  std::vector<std::string> texts;
  // These 300 entries are just ten different texts, "same head 0x" to "same head 9x". They have
  // equal length and differ in their next-to-last character, so a lookup that compared no more
  // than length and first bytes would confuse them.
  for (int i = 0; i < 300; ++i) texts.push_back("same head " + std::to_string(i % 10) + "x");
  for (int i = 0; i < 300; ++i) texts.push_back("k" + std::to_string(i));
  texts.push_back("");
  std::vector<std::string> distinct;  // in first-seen order: text i's group is i
  // The fixed seed gives the same sequence in every run. 20000 draws from 601 entries repeat texts
  // often, so lookups of known texts are mixed with the creation of new ones.
  std::mt19937 random(3);
  for (int row = 0; row < 20000; ++row) {
    const std::string& key = texts[random() % texts.size()];
    const auto known = std::find(distinct.begin(), distinct.end(), key);
    // For an unknown text, find returns the end, and its distance from the start is the current
    // number of texts. That is precisely the number the next new group gets, so one expression
    // covers both cases.
    const std::size_t expected = static_cast<std::size_t>(known - distinct.begin());
    const bool is_new = known == distinct.end();
    if (is_new) distinct.push_back(key);
    const GroupTable::Found found = group_of(in_place_string(key));
    ASSERT_EQ(found.group, expected) << key;
    ASSERT_EQ(found.created, is_new) << key;
  }
  // A held string of a known text, the number a string's text spells, and a missing key.
  Value held_text = text(distinct[0]);
  EXPECT_EQ(group_of(held(&held_text)).group, 0u);
  // No key so far was a number, so the integer 1 opens a new group. The missing key two lines down
  // opens another, and the empty string stays apart from it; these two account for the + 2 in the
  // final size.
  EXPECT_TRUE(group_of(in_place_integer(1)).created);
  EXPECT_FALSE(group_of(in_place_string("k1")).created);
  EXPECT_TRUE(group_of(BatchCell{}).created);
  EXPECT_FALSE(group_of(in_place_string("")).created);
  EXPECT_EQ(groups.size(), distinct.size() + 2);
}

// ---- Distinct strings ----

TEST(DistinctStrings, CountsEachGroupsStringsOnce) {
  DistinctStrings strings;
  strings.add_group();
  strings.add_group();
  // Strings up to 12 bytes are kept in their entries, longer ones in the shared text.
  for (std::string_view text : {"a", "", "b", "a", "", "ab", "twelve bytes", "twelve bytes",
                                "thirteen byte", "thirteen byte", "thirteen bytes"}) {
    strings.insert(0, text);
  }
  strings.insert(1, "a");
  // Eleven insertions hold seven different strings: "a", "", "b", "ab", "twelve bytes", "thirteen
  // byte" and "thirteen bytes". The last two share their first 13 bytes and differ in length.
  // Group 1 counts its own "a", although group 0 already has that string.
  EXPECT_EQ(strings.size(0), 7u);
  EXPECT_EQ(strings.size(1), 1u);
}

TEST(DistinctStrings, MergesTheUnionAcrossTexts) {
  DistinctStrings earlier;
  DistinctStrings later;
  earlier.add_group();
  // The later set has two groups so that the merged one has a different number on each side: its
  // group 1 goes into group 0 of the earlier set.
  for (int g = 0; g < 2; ++g) later.add_group();
  // Short and long strings alike.
  const auto text = [](int i) {
    return (i % 2 == 0 ? "s" : "a longer string ") + std::to_string(i);
  };
  // The earlier group holds 0 to 2999 and the later one 1500 to 5999. The union is 0 to 5999,
  // hence the 6000 expected after the merge.
  for (int i = 0; i < 3000; ++i) earlier.insert(0, text(i));
  // Half of the later strings are already known; the set grows past several rehashes.
  for (int i = 1500; i < 6000; ++i) later.insert(1, text(i));
  // This string sits in the group that is not merged. If it came along, the size would be 6001.
  later.insert(0, "unseen");
  earlier.merge_group(0, later, 1);
  EXPECT_EQ(earlier.size(0), 6000u);
  // The later set's storage is given up before the earlier one is used again, so merged strings
  // must have been copied rather than referred to. Of the three insertions that follow, two are
  // known and just 6000 is new.
  later.release();
  earlier.insert(0, text(5999));
  earlier.insert(0, text(5998));
  earlier.insert(0, text(6000));
  EXPECT_EQ(earlier.size(0), 6001u);
}

TEST(DistinctStrings, MergedStringsThatDifferOnlyInTrailingZerosStayApart) {
  using namespace std::string_view_literals;
  // Short strings are kept zero-padded: a string and the same one with a zero byte more have
  // equal bytes and differ only in length.
  const std::vector<std::string_view> texts = {""sv,   "\0"sv,  "\0\0"sv, "a"sv,
                                               "a\0"sv, "twelve byte"sv, "twelve byte\0"sv,
                                               "twelve bytes"sv, "thirteen bytes"sv};
  // Fewer later strings than a merge looks ahead, as many, and more.
  for (std::size_t count : {std::size_t{3}, std::size_t{8}, texts.size()}) {
    DistinctStrings earlier;
    DistinctStrings later;
    earlier.add_group();
    later.add_group();
    // These two strings are put in beforehand so that the merge meets known entries as well as new
    // ones.
    earlier.insert(0, "a");
    earlier.insert(0, "");
    for (std::size_t i = 0; i < count; ++i) later.insert(0, texts[i]);
    earlier.merge_group(0, later, 0);
    // "" and "a" were there already (when among the later strings).
    const std::size_t known = count > 3 ? 2 : 1;
    EXPECT_EQ(earlier.size(0), 2 + count - known) << count;
    later.release();
    // Inserting the same strings again must leave the size unchanged. This shows that the merged
    // entries can be found by a normal lookup, and that they no longer need the released set.
    for (std::size_t i = 0; i < count; ++i) earlier.insert(0, texts[i]);
    EXPECT_EQ(earlier.size(0), 2 + count - known) << count;
  }
}

// ---- Batch columns ----

TEST(CellList, SplitOffKeepsEachForm) {
  CellList integers;
  for (int i = 0; i < 4; ++i) integers.push_integer(i);
  // split_off(3) keeps the cells before index 3 and returns the rest, which are numbered from 0
  // again.
  CellList tail = integers.split_off(3);
  EXPECT_EQ(integers.size(), 3u);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail.integer_at(0), 3);

  CellList strings;
  for (std::string_view raw : {"ab", "c\\n", "d"}) strings.push_string(raw);
  CellList strings_tail = strings.split_off(1);
  EXPECT_EQ(strings.size(), 1u);
  EXPECT_EQ(strings.string_at(0), "ab");
  ASSERT_EQ(strings_tail.size(), 2u);
  EXPECT_EQ(strings_tail.string_at(0), "c\n");
  EXPECT_EQ(strings_tail.string_at(1), "d");
  // A tail has to work as a full list. Appending to it checks that its string positions were
  // renumbered to its own text; positions still counted from the old list would read the wrong
  // bytes here.
  strings_tail.push_string("e");
  EXPECT_EQ(strings_tail.string_at(2), "e");

  CellList values;
  values.push_value(Value::boolean(true));
  values.push_value(text("x"));
  CellList values_tail = values.split_off(1);
  EXPECT_EQ(values.take_values(), std::vector<Value>{Value::boolean(true)});
  EXPECT_EQ(values_tail.take_values(), std::vector<Value>{text("x")});

  CellList whole;
  whole.push_integer(5);
  // Both ends are valid split points. Splitting at the size returns an empty list and changes
  // nothing; splitting at 0 hands over every cell and leaves the source empty.
  EXPECT_EQ(whole.split_off(1).size(), 0u);
  EXPECT_EQ(whole.split_off(0).size(), 1u);
  EXPECT_EQ(whole.size(), 0u);
}

// Turns each row into an optional value, nothing for a missing cell, so a column can be compared
// with a plain list.
std::vector<std::optional<Value>> read_all(BatchColumn& column) {
  std::vector<std::optional<Value>> cells;
  for (std::uint64_t row = 0; row < column.rows(); ++row) {
    const BatchCell cell = column.cell(row);
    if (cell.kind == BatchCell::Kind::Missing) {
      cells.push_back(std::nullopt);
    } else if (cell.kind == BatchCell::Kind::Held) {
      // A held value is copied here instead of passing through take_cell_value, which may move it
      // out of the column. Compact cells have no stored Value, so take_cell_value builds one for
      // them.
      cells.push_back(*cell.value);
    } else {
      cells.push_back(take_cell_value(cell));
    }
  }
  return cells;
}

TEST(BatchColumn, CompactCellsUnderEveryPolicy) {
  // Rows: [1], [], [2, 3]; a fourth row still open owns cell 4.
  const auto cells = [] {
    // Each resolve call takes over its cells, so every policy gets a fresh list.
    CellList list;
    for (int i = 1; i <= 4; ++i) list.push_integer(i);
    return list;
  };
  // There is one more offset than there are rows: row r owns the cells from offsets[r] up to
  // offsets[r + 1]. Row 1 is empty because 1 repeats, and the fourth cell lies past the final 3,
  // so no result may contain the value 4.
  const std::vector<std::uint32_t> offsets{0, 1, 1, 3};
  using Cells = std::vector<std::optional<Value>>;
  auto first = BatchColumn::resolve("c", cells(), offsets, 3, OnMulti::First);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(read_all(*first), (Cells{integer(1), std::nullopt, integer(2)}));
  auto last = BatchColumn::resolve("c", cells(), offsets, 3, OnMulti::Last);
  EXPECT_EQ(read_all(*last), (Cells{integer(1), std::nullopt, integer(3)}));
  // Under List a row with one match keeps the bare value, and just the row with two matches
  // becomes an array. Row 0 is therefore 1, not [1].
  auto list = BatchColumn::resolve("c", cells(), offsets, 3, OnMulti::List);
  EXPECT_EQ(read_all(*list),
            (Cells{integer(1), std::nullopt, Value::array({integer(2), integer(3)})}));
  auto error = BatchColumn::resolve("c", cells(), offsets, 3, OnMulti::Error);
  ASSERT_FALSE(error.has_value());
  EXPECT_EQ(error.error().kind, RunError::Kind::Shape);
  EXPECT_NE(error.error().message.find("column \"c\" matched 2 times in one row"),
            std::string::npos);
}

TEST(BatchColumn, CompactStringsAreReadInPlaceDecoded) {
  CellList strings;
  for (std::string_view raw : {"first", "a\\u0062\\n"}) strings.push_string(raw);
  auto column = BatchColumn::resolve("c", std::move(strings), {0, 1, 2}, 2, OnMulti::Error);
  ASSERT_TRUE(column.has_value());
  const BatchCell first = column->cell(0);
  ASSERT_EQ(first.kind, BatchCell::Kind::String);
  EXPECT_EQ(first.text, "first");
  EXPECT_EQ(column->cell(1).text, "ab\n");
  // Taking the value of a compact string builds a new one, so the text can still be read from the
  // column afterwards. That differs from held cells, whose value may be moved out.
  EXPECT_EQ(take_cell_value(column->cell(0)), text("first"));
  EXPECT_EQ(column->cell(0).text, "first");
}

// A cell kept as a value is handed out held; the reader may move it out.
TEST(BatchColumn, MixedCellsAreHeld) {
  CellList cells;
  cells.push_integer(1);
  // The string does not fit the integer form, so the list falls back to values. That changes the
  // earlier cell as well, which is why row 0 is read through a value pointer at the end.
  cells.push_string("x");
  auto column = BatchColumn::resolve("c", std::move(cells), {0, 1, 2}, 2, OnMulti::Error);
  ASSERT_TRUE(column.has_value());
  const BatchCell cell = column->cell(1);
  ASSERT_EQ(cell.kind, BatchCell::Kind::Held);
  EXPECT_EQ(take_cell_value(cell), text("x"));
  EXPECT_EQ(*column->cell(0).value, integer(1));
}

// ---- Whole runs ----

struct GroupByRequest {
  std::string rows = "";
  std::vector<ColumnSpec> keys = {};
  std::vector<AggregateSpec> aggregates = {};
  OnMulti on_multi = OnMulti::Error;
  // Holding nothing here means no limit on the number of groups.
  std::optional<std::uint64_t> max_groups = kDefaultMaxGroups;
};

// Runs a whole group-by over text in memory. Errors from starting the run, such as a bad path, and
// errors from reading the rows come back the same way, so a test sees one result type. The buffer
// size sets how the input is cut and should not affect the answer.
std::expected<ExtractedTable, RunError> group(std::string_view json, const GroupByRequest& request,
                                              std::size_t buffer_size = 1 << 20) {
  GroupBySpec spec;
  spec.rows = request.rows;
  spec.keys = request.keys;
  spec.aggregates = request.aggregates;
  spec.on_multi = request.on_multi;
  spec.max_groups = request.max_groups;
  auto reader =
      std::make_unique<MemoryReader>(MemoryReader::with_buffer_size(json, buffer_size));
  auto run = GroupByRun::start(spec, std::move(reader), TableRunOptions{});
  if (!run) return std::unexpected(run.error());
  auto table = (*run)->run();
  if (!table) return std::unexpected(table.error());
  return std::move(**table);  // without a pause_bytes the run never pauses
}

// The fourth event has no type and the fifth has a null one. Sizes and times are missing from some
// rows, so the aggregates have cells to skip.
const char* kEvents =
    R"({"type": "push", "size": 3, "actor": "ann", "t": 1.5})"
    "\n"
    R"({"type": "fork", "actor": "bob"})"
    "\n"
    R"({"type": "push", "size": 4, "actor": "bob", "t": -2})"
    "\n"
    R"({"size": 10, "actor": "cy", "t": 7})"
    "\n"
    R"({"type": null, "size": null, "actor": "cy"})"
    "\n"
    R"({"type": "push", "size": 1, "actor": "ann"})"
    "\n";

TEST(GroupByRun, EveryAggregateOverEvents) {
  const GroupByRequest request{
      .keys = {{"type", "type"}},
      .aggregates = {{"n", AggregateOp::Count, std::nullopt},
                     {"size", AggregateOp::Sum, "size"},
                     {"low", AggregateOp::Min, "t"},
                     {"high", AggregateOp::Max, "t"},
                     {"avg", AggregateOp::Mean, "size"},
                     {"actors", AggregateOp::CountUnique, "actor"},
                     {"first", AggregateOp::First, "actor"},
                     {"last", AggregateOp::Last, "actor"}}};
  // Buffers of 1 and 5 bytes cut through names and numbers, and the result must not change. For
  // "push" the sizes 3, 4 and 1 give the sum 8 and the mean 8/3. In the null group the null size
  // is skipped, so the mean is 10/1 and not 10/2. "fork" has no size at all, which makes its sum
  // and mean null rather than 0.
  for (std::size_t buffer_size : {1, 5, 64, 1 << 20}) {
    auto table = group(kEvents, request, buffer_size);
    ASSERT_TRUE(table.has_value()) << table.error().display();
    EXPECT_EQ(table->names, (std::vector<std::string>{"type", "n", "size", "low", "high", "avg",
                                                      "actors", "first", "last"}));
    // Groups in first-seen order; the missing and the null type are one group.
    EXPECT_EQ(render(*table),
              (Rendered{{"'push'", "3", "8", "-2f", "1.5f", "2.6666666666666665f", "2", "'ann'",
                         "'ann'"},
                        {"'fork'", "1", "null", "null", "null", "null", "1", "'bob'", "'bob'"},
                        {"null", "2", "10", "7f", "7f", "10f", "1", "'cy'", "'cy'"}}))
        << buffer_size;
    EXPECT_EQ(table->columns[0].kind, ColumnKind::Str);
    // The null sum of the "fork" group does not stop the column from being Int; it is marked in
    // the validity instead.
    EXPECT_EQ(table->columns[2].kind, ColumnKind::Int);
    EXPECT_FALSE(table->bytes_covered.has_value());
  }
}

TEST(GroupByRun, NumbersSpelledDifferentlyAreOneKeyAndOneDistinctValue) {
  const std::string json =
      "{\"k\": 1, \"v\": 1}\n{\"k\": 1.0, \"v\": 1.0}\n{\"k\": 10e-1, \"v\": \"1\"}\n"
      "{\"k\": 2, \"v\": 1e0}\n";
  auto table = group(json, {.keys = {{"k", "k"}},
                            .aggregates = {{"n", AggregateOp::Count, std::nullopt},
                                           {"u", AggregateOp::CountUnique, "v"}}});
  ASSERT_TRUE(table.has_value()) << table.error().display();
  // The first three rows form one group. Its values are 1, 1.0 and the string "1": the two numbers
  // count once and the string separately, which makes 2.
  EXPECT_EQ(render(*table), (Rendered{{"1", "3", "2"}, {"2", "1", "1"}}));
  // The group's key is kept in its first spelling, the integer 1, so the key column is typed Int
  // in spite of the 1.0 that came later.
  EXPECT_EQ(table->columns[0].kind, ColumnKind::Int);
}

TEST(GroupByRun, KeyColumnsAreInferred) {
  // An integer key column with a null key is Int with validity; mixed keys are values.
  auto ints = group("{\"k\": 5}\n{}\n{\"k\": 6}\n",
                    {.keys = {{"k", "k"}}, .aggregates = {{"n", AggregateOp::Count, std::nullopt}}});
  ASSERT_TRUE(ints.has_value());
  EXPECT_EQ(ints->columns[0].kind, ColumnKind::Int);
  EXPECT_EQ(ints->columns[0].validity.null_count, 1u);
  EXPECT_EQ(render(*ints), (Rendered{{"5", "1"}, {"null", "1"}, {"6", "1"}}));
  auto mixed = group("{\"k\": 5}\n{\"k\": \"5\"}\n{\"k\": [5]}\n{\"k\": [5]}\n",
                     {.keys = {{"k", "k"}}, .aggregates = {{"n", AggregateOp::Count, std::nullopt}}});
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->columns[0].kind, ColumnKind::Mixed);
  EXPECT_EQ(mixed->rows, 3u);
  // The number 5, the string "5" and the array [5] are three keys. The two arrays are equal by
  // content and share the last group, hence the count of 2.
  EXPECT_EQ(mixed->columns[1].ints, (std::vector<std::int64_t>{1, 1, 2}));
}

TEST(GroupByRun, SeveralKeysAndNestedRows) {
  const std::string json =
      R"({"events": [{"a": 1, "b": "x"}, {"a": 1, "b": "y"}, {"a": 1, "b": "x"}, {"b": "x"}]})";
  auto table = group(json, {.rows = "events[*]",
                            .keys = {{"a", "a"}, {"b", "b"}},
                            .aggregates = {{"n", AggregateOp::Count, std::nullopt}}});
  ASSERT_TRUE(table.has_value()) << table.error().display();
  // The fourth event has no "a", so its key is (null, x). It agrees with the first group in "b"
  // alone and must stay separate.
  EXPECT_EQ(render(*table), (Rendered{{"1", "'x'", "2"}, {"1", "'y'", "1"}, {"null", "'x'", "1"}}));
}

TEST(GroupByRun, ExactIntegerSums) {
  const GroupByRequest sum{.keys = {{"k", "k"}},
                           .aggregates = {{"s", AggregateOp::Sum, "v"}}};
  // Past int64 on the way, back inside at the end: exact.
  auto back_inside = group("{\"k\":1,\"v\":9223372036854775807}\n{\"k\":1,\"v\":10}\n"
                           "{\"k\":1,\"v\":-20}\n",
                           sum);
  ASSERT_TRUE(back_inside.has_value()) << back_inside.error().display();
  // The running sum passes int64's maximum by 10 and then drops by 20, ending at the maximum minus
  // 10. The range is therefore checked on the final sum, not after each row.
  EXPECT_EQ(back_inside->columns[1].ints, (std::vector<std::int64_t>{9223372036854775797}));

  auto beyond = group("{\"k\":1,\"v\":9223372036854775807}\n{\"k\":1,\"v\":1}\n", sum);
  ASSERT_FALSE(beyond.has_value());
  EXPECT_EQ(beyond.error().kind, RunError::Kind::Shape);
  EXPECT_EQ(beyond.error().message,
            "group_by aggregate \"s\" (sum) overflows int64 in one group — an exact integer sum "
            "cannot represent it");

  // One decimal anywhere makes the whole column float; integer sums stay exact until then.
  auto floats = group("{\"k\":1,\"v\":9007199254740993}\n{\"k\":1,\"v\":-1}\n"
                      "{\"k\":2,\"v\":0.5}\n{\"k\":3}\n",
                      sum);
  ASSERT_TRUE(floats.has_value()) << floats.error().display();
  // Group 1 adds up exactly to 2^53, which a double holds. Converting before adding would have
  // rounded 2^53 + 1 down to 2^53 and given 9007199254740991. Group 3 has no value, so its sum is
  // null.
  EXPECT_EQ(render(*floats), (Rendered{{"1", "9007199254740992f"}, {"2", "0.5f"}, {"3", "null"}}));

  // A big integer converts to a double and counts as non-integer.
  auto big = group("{\"k\":1,\"v\":18446744073709551616}\n{\"k\":1,\"v\":1}\n", sum);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->columns[1].kind, ColumnKind::Float);
  // 18446744073709551616 is 2^64, beyond int64, so it enters the sum as a double. Adding 1 to it
  // is lost in rounding, and the result is 2^64 again.
  EXPECT_EQ(big->columns[1].floats, (std::vector<double>{18446744073709551616.0}));

  // Here 2^53 + 1 is a group's final sum, and the 0.5 in the other group makes the column float64.
  // The sum cannot be converted exactly, so the run refuses rather than return a rounded number.
  auto inexact = group("{\"k\":1,\"v\":9007199254740993}\n{\"k\":2,\"v\":0.5}\n", sum);
  ASSERT_FALSE(inexact.has_value());
  EXPECT_EQ(inexact.error().message,
            "group_by aggregate \"s\" (sum): a float elsewhere in the column forces float64, "
            "but one group's exact integer sum (9007199254740993) is not representable in "
            "float64");
}

TEST(GroupByRun, NonNumbersUnderNumericOps) {
  struct Case {
    AggregateOp op;
    std::string value;
    std::string held;
  };
  const std::vector<Case> cases = {{AggregateOp::Sum, "\"3\"", "a string"},
                                   {AggregateOp::Min, "true", "a boolean"},
                                   {AggregateOp::Max, "[1]", "an array"},
                                   {AggregateOp::Mean, "{\"a\":1}", "an object"}};
  for (const Case& c : cases) {
    // The first row holds a proper number, so the refusal has to come from the second row, after
    // the group already has a state.
    auto table = group("{\"k\":1,\"v\":2}\n{\"k\":1,\"v\":" + c.value + "}\n",
                       {.keys = {{"k", "k"}}, .aggregates = {{"agg", c.op, "v"}}});
    ASSERT_FALSE(table.has_value()) << c.value;
    EXPECT_EQ(table.error().kind, RunError::Kind::Shape);
    EXPECT_EQ(table.error().message,
              fmt::format("group_by aggregate \"agg\" ({}) expects numbers, but the path "
                          "produced {}",
                          aggregate_op_name(c.op), c.held));
  }
}

TEST(GroupByRun, MinMaxKeepTheCurrentValueAgainstNaN) {
  // "1.2.3" is a malformed number, NaN as a double.
  auto table = group("{\"k\":1,\"v\":5}\n{\"k\":1,\"v\":1.2.3}\n{\"k\":1,\"v\":-1}\n"
                     "{\"k\":2,\"v\":1.2.3}\n{\"k\":2,\"v\":4}\n",
                     {.keys = {{"k", "k"}},
                      .aggregates = {{"lo", AggregateOp::Min, "v"}, {"hi", AggregateOp::Max, "v"}}});
  ASSERT_TRUE(table.has_value()) << table.error().display();
  // A comparison with NaN is false either way, so the current value stays. In group 1 the 5
  // survives the NaN and -1 can still replace it as the minimum. In group 2 the NaN came first,
  // and the later 4 does not displace it.
  EXPECT_EQ(render(*table), (Rendered{{"1", "-1f", "5f"}, {"2", "nanf", "nanf"}}));
}

TEST(GroupByRun, FirstAndLastAreTypedLikeColumns) {
  auto table = group("{\"k\":1,\"v\":1}\n{\"k\":1,\"v\":2.5}\n{\"k\":2}\n{\"k\":2,\"v\":null}\n"
                     "{\"k\":3,\"v\":7}\n",
                     {.keys = {{"k", "k"}},
                      .aggregates = {{"f", AggregateOp::First, "v"}, {"l", AggregateOp::Last, "v"}}});
  ASSERT_TRUE(table.has_value()) << table.error().display();
  // The typing looks at the chosen cells, not at the whole input. First picks 1, null and 7, which
  // is Int; Last picks 2.5, null and 7, so that column is Float and the same 7 is rendered as 7f.
  EXPECT_EQ(table->columns[1].kind, ColumnKind::Int);
  EXPECT_EQ(table->columns[2].kind, ColumnKind::Float);
  EXPECT_EQ(render(*table), (Rendered{{"1", "1", "2.5f"}, {"2", "null", "null"}, {"3", "7", "7f"}}));
}

TEST(GroupByRun, OnMultiAppliesToKeysAndAggregates) {
  const std::string json = R"({"k": [1, 2], "v": [3, 4]})" "\n" R"({"k": [2], "v": [5]})" "\n";
  const GroupByRequest request{.keys = {{"k", "k[*]"}},
                               .aggregates = {{"s", AggregateOp::Sum, "v[*]"}}};
  // The default policy is Error, so the first row, where the key path matches twice, fails the
  // run.
  auto refused = group(json, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RunError::Kind::Shape);
  GroupByRequest last = request;
  last.on_multi = OnMulti::Last;
  auto table = group(json, last);
  ASSERT_TRUE(table.has_value()) << table.error().display();
  // With Last, the first row becomes key 2 with value 4 and the second key 2 with value 5. Both
  // fall into one group with the sum 9, which requires the policy to apply to the key and the
  // aggregate alike.
  EXPECT_EQ(render(*table), (Rendered{{"2", "9"}}));
}

TEST(GroupByRun, GroupLimit) {
  std::string json;
  // Ten rows carry five different keys, each twice. The limit counts groups, not rows, and is
  // inclusive: 5 passes and 4 is refused.
  for (int i = 0; i < 10; ++i) json += fmt::format("{{\"k\": {}}}\n", i % 5);
  GroupByRequest request{.keys = {{"k", "k"}},
                         .aggregates = {{"n", AggregateOp::Count, std::nullopt}},
                         .max_groups = 5};
  EXPECT_TRUE(group(json, request).has_value());
  request.max_groups = 4;
  auto refused = group(json, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, RunError::Kind::Shape);
  EXPECT_EQ(refused.error().message,
            "group_by exceeded max_groups=4 distinct groups; raise max_groups= if this "
            "cardinality is intended (memory is proportional to the number of groups)");
  request.max_groups = std::nullopt;
  EXPECT_TRUE(group(json, request).has_value());
}

TEST(GroupByRun, ManyBatchesFoldIntoTheSameGroups) {
  // More rows than one batch holds, cut into small buffers so batches close mid-row.
  std::string json;
  std::int64_t expected_sum[3] = {0, 0, 0};
  const int rows = 150'000;
  // The keys take turns, so each group gets 50000 rows. Since 3 and 1000 share no factor, each
  // group also meets all 1000 values of "u", hence the same distinct count three times.
  for (int i = 0; i < rows; ++i) {
    const std::int64_t value = (std::int64_t{i} << 20) - 7;
    json += fmt::format("{{\"k\":\"g{}\",\"v\":{},\"u\":{}}}\n", i % 3, value, i % 1000);
    // The expected sums are built with plain integer addition beside the input, so a row lost or
    // folded twice where a batch closes would show up in them.
    expected_sum[i % 3] += value;
  }
  auto table = group(json, {.keys = {{"k", "k"}},
                            .aggregates = {{"n", AggregateOp::Count, std::nullopt},
                                           {"s", AggregateOp::Sum, "v"},
                                           {"u", AggregateOp::CountUnique, "u"}}},
                     4093);
  ASSERT_TRUE(table.has_value()) << table.error().display();
  EXPECT_EQ(render(*table),
            (Rendered{{"'g0'", "50000", std::to_string(expected_sum[0]), "1000"},
                      {"'g1'", "50000", std::to_string(expected_sum[1]), "1000"},
                      {"'g2'", "50000", std::to_string(expected_sum[2]), "1000"}}));
}

TEST(GroupByRun, EmptyInputAndRunErrors) {
  const GroupByRequest request{.keys = {{"k", "k"}},
                               .aggregates = {{"n", AggregateOp::Count, std::nullopt}}};
  // Input without rows is no error: the table has zero rows but still its column names, the key
  // before the aggregate.
  auto empty = group("", request);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->rows, 0u);
  EXPECT_EQ(empty->names, (std::vector<std::string>{"k", "n"}));

  auto no_keys = group("{}", {.aggregates = {{"n", AggregateOp::Count, std::nullopt}}});
  ASSERT_FALSE(no_keys.has_value());
  EXPECT_EQ(no_keys.error().display(),
            "invalid input: group_by needs at least one key column (by=)");

  // Input that ends inside an array is Incomplete, while a bracket where a value belongs is
  // Corrupted below. In both cases the good first row does not lead to a partial table.
  auto truncated = group("{\"k\": 1}\n{\"k\": [", request);
  ASSERT_FALSE(truncated.has_value());
  EXPECT_EQ(truncated.error().kind, RunError::Kind::Incomplete);
  auto corrupted = group("{\"k\": 1}\n{\"k\": ]}", request);
  ASSERT_FALSE(corrupted.has_value());
  EXPECT_EQ(corrupted.error().kind, RunError::Kind::Corrupted);
  // The input itself is valid JSON; the run is refused because the key's path does not compile.
  auto bad_path = group("{}", {.keys = {{"k", "a[["}},
                               .aggregates = {{"n", AggregateOp::Count, std::nullopt}}});
  ASSERT_FALSE(bad_path.has_value());
  EXPECT_EQ(bad_path.error().kind, RunError::Kind::QueryCompile);
}

}  // namespace
}  // namespace jolvan::testing
