/*
 * Feeds JSON text through complete NDJSON runs and checks the lines that come out, first for whole
 * rows taken from the source and then for rows built out of chosen fields. Each test makes a spec
 * with whole_rows or projected, hands it to run_ndjson and reads the lines and errors from the
 * RunOutcome. Where the place of a buffer end must not matter, run_every_cut repeats the run over
 * a range of buffer sizes. A spec that cannot be used shows up in start_error, while input that
 * breaks during the run shows up in error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ndjson_run_support.h"

namespace jolvan {
namespace {

using testing::projected;
using testing::run_ndjson;
using testing::RunOutcome;
using testing::whole_rows;
using Lines = std::vector<std::string>;

// The same lines whatever the buffer size, so rows and tokens cut anywhere come out whole.
RunOutcome run_every_cut(std::string_view json, const NdjsonSpec& spec) {
  const RunOutcome whole = run_ndjson(json, spec);
  // Sizes go from one byte, where a cut falls between any two bytes, up to the full length, where
  // the input fits one buffer. Empty input skips the loop.
  for (std::size_t size = 1; size < json.size() + 1; ++size) {
    SCOPED_TRACE(size);
    const RunOutcome cut = run_ndjson(json, spec, size);
    EXPECT_EQ(cut.lines, whole.lines);
    // Only the presence of an error is compared, so a test that cares about its kind or offset has
    // to check the returned outcome itself.
    EXPECT_EQ(cut.error.has_value(), whole.error.has_value());
    EXPECT_TRUE(cut.stays_finished);
  }
  return whole;
}

// The spaces inside the rows survive, because a row without a line break is copied and not
// rewritten.
TEST(WholeRows, OneLineRowsAreTheirOwnSourceBytes) {
  const RunOutcome outcome =
      run_every_cut(R"({"events": [{"a": 1, "b": [1, 2]}, {"c": "x"}]})", whole_rows("events[*]"));
  EXPECT_EQ(outcome.lines, (Lines{R"({"a": 1, "b": [1, 2]})", R"({"c": "x"})"}));
  EXPECT_FALSE(outcome.error);
}

// A line break anywhere between a row's tokens makes the whole row lose its outer spaces, as in
// the second row, where the only break stands before the closing brace. Spaces inside strings
// stay. Numbers keep their spelling, so 1.50 and the 20-digit integer are not passed through a
// double, and the raw tab becomes the escape \t because a JSON string may not hold it bare.
TEST(WholeRows, RowsOverSeveralLinesAreCompacted) {
  const std::string json =
      "{\"events\": [\n  {\n    \"a\": 1,\n    \"b\": [1, 2]\n  },\n  { \"s\": \"x y\"\n  },\n"
      "  {\"t\": \"a\tb\",\n   \"n\": [12345678901234567890, 1.50, 1E3, \"\\u00e9\"]}\n]}\n";
  const RunOutcome outcome = run_every_cut(json, whole_rows("events[*]"));
  EXPECT_EQ(outcome.lines,
            (Lines{R"({"a":1,"b":[1,2]})", R"({"s":"x y"})",
                   R"({"t":"a\tb","n":[12345678901234567890,1.50,1E3,"\u00e9"]})"}));
}

TEST(WholeRows, ScalarsAreRowsToo) {
  const RunOutcome outcome =
      run_every_cut(R"({"items": [1, "a", {"k": null}, -0.5e2, true]})", whole_rows("items[*]"));
  EXPECT_EQ(outcome.lines, (Lines{"1", R"("a")", R"({"k": null})", "-0.5e2", "true"}));
}

// Only breaks inside a value count: the second value has one between its brackets and is
// compacted, while the line ends between values, \n or \r\n, just separate rows.
TEST(WholeRows, EveryTopLevelValueWithTheEmptyPath) {
  const std::string ndjson = "{\"id\":1}\n{\"id\": 2, \"x\": [\n]}\r\n[3]\n";
  const RunOutcome outcome = run_every_cut(ndjson, whole_rows(""));
  EXPECT_EQ(outcome.lines, (Lines{R"({"id":1})", R"({"id":2,"x":[]})", "[3]"}));
}

TEST(WholeRows, ANestedMatchBelongsToTheRowAroundIt) {
  // "a.a*" matches a, a.a and a.a.a: the inner matches are part of the outer row.
  const RunOutcome outcome =
      run_every_cut(R"({"a": {"a": {"a": 1}}} {"b": 2} {"a": [5]})", whole_rows("a.a*"));
  // The first document gives one line and not three, the second has no match, and the third shows
  // that a match may be an array.
  EXPECT_EQ(outcome.lines, (Lines{R"({"a": {"a": 1}})", "[5]"}));
}

TEST(WholeRows, LimitCapsTheLinesAndZeroGivesNone) {
  std::string ndjson;
  for (int i = 0; i < 10; ++i) ndjson += "{\"i\":" + std::to_string(i) + "}\n";
  const RunOutcome three = run_every_cut(ndjson, whole_rows("", 3));
  EXPECT_EQ(three.lines, (Lines{R"({"i":0})", R"({"i":1})", R"({"i":2})"}));
  // A limit of zero is a normal, finished run without lines, not an error.
  const RunOutcome none = run_ndjson(ndjson, whole_rows("", 0));
  EXPECT_TRUE(none.lines.empty());
  EXPECT_FALSE(none.error);
  EXPECT_TRUE(none.stays_finished);
}

TEST(WholeRows, LinesBeforeAFailureInTheSameBufferComeFirst) {
  const std::string json = "{\"a\":1}\n{\"a\":2}\n{\"a\":3]\n{\"a\":4}\n";
  const RunOutcome outcome = run_ndjson(json, whole_rows(""));
  EXPECT_EQ(outcome.lines, (Lines{R"({"a":1})", R"({"a":2})"}));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, RunError::Kind::Corrupted);
  // Two rows of 8 bytes each, line feed included, take offsets 0 to 15. In the third row the wrong
  // bracket is the byte at index 6, so 16 + 6 = 22.
  EXPECT_EQ(outcome.error->offset, 22u);
  EXPECT_TRUE(outcome.stays_finished);
  // Whatever the cut, the rows before the failure come out and then the failure.
  for (std::size_t size = 1; size < json.size(); ++size) {
    const RunOutcome cut = run_ndjson(json, whole_rows(""), size);
    EXPECT_EQ(cut.lines, outcome.lines) << size;
    ASSERT_TRUE(cut.error) << size;
    // Just the first 30 characters must agree, which leaves the rest of the message free to differ
    // with the cut.
    EXPECT_EQ(cut.error->display().substr(0, 30), outcome.error->display().substr(0, 30));
  }
}

// Input that stops inside an open array is told apart from input with a wrong byte: the kind is
// Incomplete, not Corrupted. The finished first row still comes out.
TEST(WholeRows, TruncatedInputIsIncomplete) {
  const RunOutcome outcome = run_ndjson("{\"a\":1}\n{\"a\":[2", whole_rows(""));
  EXPECT_EQ(outcome.lines, (Lines{R"({"a":1})"}));
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, RunError::Kind::Incomplete);
}

TEST(WholeRows, ABadRowsPathFailsToStart) {
  const RunOutcome outcome = run_ndjson("{}", whole_rows("a[", {}));
  ASSERT_TRUE(outcome.start_error);
  EXPECT_EQ(outcome.start_error->kind, RunError::Kind::QueryCompile);
  // The prefix alone is fixed here; the reason that follows it is left open.
  EXPECT_TRUE(outcome.start_error->display().starts_with("failed to compile query \"a[\": "));
}

TEST(WholeRows, StepsReturnAfterTheFirstBufferWithACompleteRow) {
  std::string ndjson;
  // Starting at 1000 keeps each number at four digits, so all rows have the same length.
  for (int i = 0; i < 100; ++i) ndjson += "{\"i\":" + std::to_string(1000 + i) + "}\n";
  // 11 bytes a row, buffers of 16 bytes: each step holds one or two rows.
  const RunOutcome outcome = run_ndjson(ndjson, whole_rows(""), 16);
  EXPECT_EQ(outcome.lines.size(), 100u);
  for (const std::size_t count : outcome.lines_per_step) EXPECT_LE(count, 2u);
}

TEST(ProjectedRows, FieldsMakeFlatCompactObjects) {
  const std::string ndjson =
      "{\"id\": 7}\n{\"id\": null, \"user\": {\"name\": \"A\"}}\n{\"other\": 1}\n"
      "{\"user\": {\"name\": \"\\u00e9\\/\"}, \"id\": 12345678901234567890}\n"
      "{\"id\": 1.50, \"user\": {\"name\": [1E3, {\"k\" : \"v\"}]}}\n";
  const RunOutcome outcome = run_every_cut(
      ndjson, projected("", {{"id", "id"}, {"name", "user.name"}}));
  EXPECT_EQ(outcome.lines, (Lines{R"({"id":7})", R"({"id":null,"name":"A"})", "{}",
                                  "{\"id\":12345678901234567890,\"name\":\"\xc3\xa9/\"}",
                                  R"({"id":1.50,"name":[1E3,{"k":"v"}]})"}));
}

// The path matches three items, but 1 and "a" have no fields to read and give no line at all, not
// even {}.
TEST(ProjectedRows, ScalarsFormNoRow) {
  const RunOutcome outcome =
      run_ndjson(R"({"items": [1, "a", {"k": null}]})", projected("items[*]", {{"k", "k"}}));
  EXPECT_EQ(outcome.lines, (Lines{R"({"k":null})"}));
}

// The policy matters only where a column matches more than once in a row. Under List a single
// match stays bare, "c" and not ["c"], and no match leaves the key out under each of the three
// policies.
TEST(ProjectedRows, OnMultiPolicies) {
  const std::string json = R"({"tags": ["a", "b"]} {"tags": ["c"]} {"tags": []})";
  const ColumnSpec tags{"tags[*]", "tags[*]"};
  EXPECT_EQ(run_ndjson(json, projected("", {tags}, OnMulti::List)).lines,
            (Lines{R"({"tags[*]":["a","b"]})", R"({"tags[*]":"c"})", "{}"}));
  EXPECT_EQ(run_ndjson(json, projected("", {tags}, OnMulti::First)).lines,
            (Lines{R"({"tags[*]":"a"})", R"({"tags[*]":"c"})", "{}"}));
  EXPECT_EQ(run_ndjson(json, projected("", {tags}, OnMulti::Last)).lines,
            (Lines{R"({"tags[*]":"b"})", R"({"tags[*]":"c"})", "{}"}));
  // Without a policy argument, two matches in the first row end the run with a Shape error before
  // any line is given out.
  const RunOutcome error = run_ndjson(json, projected("", {tags}));
  EXPECT_TRUE(error.lines.empty());
  ASSERT_TRUE(error.error);
  EXPECT_EQ(error.error->kind, RunError::Kind::Shape);
  EXPECT_NE(error.error->message.find("\"tags[*]\""), std::string::npos);
  EXPECT_TRUE(error.stays_finished);
}

TEST(ProjectedRows, NamesAreEscapedAsJsonStrings) {
  // The name holds a quote, a backslash and a line feed. Written unescaped, they would break both
  // the JSON string and the one-row-per-line form.
  const RunOutcome outcome =
      run_ndjson(R"({"a": 1})", projected("", {{"q\"\\\n", "a"}}));
  EXPECT_EQ(outcome.lines, (Lines{R"({"q\"\\\n":1})"}));
}

TEST(ProjectedRows, LinesComeABatchAtATimeAndLimitCutsThem) {
  std::string ndjson;
  for (int i = 0; i < 1000; ++i) ndjson += "{\"i\":" + std::to_string(i) + "}\n";
  NdjsonRunOptions options;
  options.projected_batch_rows = 100;
  const RunOutcome batches = run_ndjson(ndjson, projected("", {{"i", "i"}}), 1000, options);
  ASSERT_EQ(batches.lines.size(), 1000u);
  EXPECT_EQ(batches.lines[999], R"({"i":999})");
  // The last step is left out because it may hold fewer rows than a batch. Writing the bound as i
  // + 1 also keeps it from wrapping when there are no steps.
  for (std::size_t i = 0; i + 1 < batches.lines_per_step.size(); ++i) {
    EXPECT_GE(batches.lines_per_step[i], 100u);
  }
  // 250 is no multiple of the batch size of 100, so the limit has to hold by rows and not by whole
  // batches.
  const RunOutcome limited =
      run_ndjson(ndjson, projected("", {{"i", "i"}}, OnMulti::Error, 250), 1000, options);
  EXPECT_EQ(limited.lines.size(), 250u);
  EXPECT_EQ(limited.lines.back(), R"({"i":249})");
  const RunOutcome none = run_ndjson(ndjson, projected("", {{"i", "i"}}, OnMulti::Error, 0));
  EXPECT_TRUE(none.lines.empty());
  EXPECT_FALSE(none.error);
}

// Both specs are refused at the start, before any row is formed: one names no field, the other has
// a column whose path would mean the row itself.
TEST(ProjectedRows, FieldChecksFailToStart) {
  const RunOutcome empty = run_ndjson("{}", projected("", {}));
  ASSERT_TRUE(empty.start_error);
  EXPECT_EQ(empty.start_error->display(),
            "invalid input: fields= must name at least one field (or omit it to re-emit whole "
            "rows)");
  const RunOutcome empty_path = run_ndjson("{}", projected("", {{"x", ""}}));
  ASSERT_TRUE(empty_path.start_error);
  EXPECT_EQ(empty_path.start_error->display(),
            "invalid input: column \"x\" has an empty path; a column must be inside the row, not "
            "the row itself");
}

// Unlike whole rows, which come out before the failure, the two good rows here are still waiting
// in an unfinished batch when the third one breaks, and they go with it.
TEST(ProjectedRows, AFailureLosesTheRowsOfItsBatch) {
  const RunOutcome outcome =
      run_ndjson("{\"a\":1}\n{\"a\":2}\n{\"a\":3]\n", projected("", {{"a", "a"}}));
  EXPECT_TRUE(outcome.lines.empty());
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, RunError::Kind::Corrupted);
}

}  // namespace
}  // namespace jolvan
