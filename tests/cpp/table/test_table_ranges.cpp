// table() over a source scanned in parallel byte ranges must give the serial table: the rows in
// order, every column's inferred or declared type, the multi-match policies, and the serial
// errors (scan errors with their offsets, Shape errors of typing), whatever the range starts.
#include "table/table_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "group_by_test_support.h"
#include "support/compressed_streams.h"
#include "support/range_support.h"
#include "table_test_support.h"

namespace jolvan::testing {
namespace {

// Compares table_in_ranges with a serial run of the same request by turning each answer into text
// through outcome, which writes names, kinds and cells, or the error with its offset, message and
// snippet. The uncompressed tests cut a string at the starts from start_layouts and take the
// expected text from extract. The gzip and zstd test gets its ranges from decoded_ranges and steps
// a TableRun over the same stream for the expected text. A ranged run without an answer becomes a
// marker text, which the root array test expects for some requests.
std::string outcome(const std::expected<ExtractedTable, RunError>& answer) {
  if (!answer) {
    return fmt::format("error {} at {}: {} near {}", static_cast<int>(answer.error().kind),
                       answer.error().offset, answer.error().message, answer.error().snippet);
  }
  std::string text = fmt::format("{}\n", fmt::join(answer->names, " | "));
  for (const ColumnData& column : answer->columns) {
    text += fmt::format("kind {}\n", static_cast<int>(column.kind));
  }
  for (const auto& row : render(*answer)) text += fmt::format("{}\n", fmt::join(row, " | "));
  return text;
}

// The text "no answer" stands for a run that ended with neither a table nor an error. A call that
// failed outright gives the same text but also trips the EXPECT, so the two cannot be confused.
std::string ranged(const TableRequest& request, const std::string& json,
                   const std::vector<std::uint64_t>& starts, const RangedRunOptions& options = {}) {
  StringRangeInput input(json, request.buffer_size);
  LockHost host;
  PlannedRanges ranges(input, starts);
  auto end = table_in_ranges(spec_of(request), ranges, nullptr, host, options);
  EXPECT_TRUE(end.has_value());
  if (!end || !end->answer) return "no answer";
  return outcome(*end->answer);
}

// Columns that start as integers and turn into floats, strings and values in later ranges.
std::string records() {
  std::string json;
  for (int i = 0; i < 150; ++i) {
    std::string v = std::to_string(i);
    // The float and the string sit at 120 and 140 of 150 records, so ranges before them see v as
    // integers alone and the column's type has to be settled across ranges.
    if (i == 120) v = "1.5";
    if (i == 140) v = "\"text\"";
    // Record 9 becomes {"id": 9, "v": 9, "s": "s4", "tags": [9, 10], "late": true}; record 10 has
    // no late, which leaves that column without a value in its row.
    json += fmt::format("{{\"id\": {}, \"v\": {}, \"s\": \"s{}\", \"tags\": [{}, {}]{}}}\n", i, v,
                        i % 5, i, i + 1, i % 9 == 0 ? ", \"late\": true" : "");
  }
  return json;
}

TEST(TableRanges, GivesTheSerialTableWhateverTheCuts) {
  const std::string json = records();
  // This text has no s, tags or late, so some requests get columns without a single match. Its
  // first record spans lines and holds a brace inside a string, which must not pass for the
  // record's end.
  const std::string pretty = "{\n \"id\": 1,\n \"v\": \"x\\n}\"\n}\n{\"id\": 2, \"v\": null}\n";
  const std::vector<TableRequest> requests = {
      {.rows = "", .columns = {{"id", "id"}, {"v", "v"}, {"s", "s"}, {"late", "late"}}},
      {.rows = "", .columns = {{"t", "tags[*]"}}, .on_multi = OnMulti::Last},
      {.rows = "", .columns = {{"t", "tags[*]"}}, .on_multi = OnMulti::List},
      {.rows = "", .columns = {{"id", "id"}}, .dtypes = {{"id", "int32"}}},
      {.rows = "tags[*]", .columns = {{"x", ""}}},
  };
  for (const TableRequest& request : requests) {
    for (const std::string& text : {json, pretty}) {
      const std::string expected = outcome(extract(text, request));
      for (const auto& starts : start_layouts(text)) {
        EXPECT_EQ(ranged(request, text, starts), expected) << text.substr(0, 40);
      }
    }
  }
}

TEST(TableRanges, ErrorsAreTheSerialOnes) {
  const std::string good = records();
  const std::size_t line = good.find('\n', good.size() / 2) + 1;
  const TableRequest request{.rows = "", .columns = {{"id", "id"}, {"t", "tags[*]"}}};
  // The last record ends in [149, 150]} and a newline, so dropping seven bytes leaves it open
  // after "[149,". Each record is one line here, so the inserted bracket lands between two
  // records.
  for (const std::string& json :
       {good.substr(0, good.size() - 7), good.substr(0, line) + "]" + good.substr(line),
        good /* tags match twice: on_multi error */}) {
    const std::string expected = outcome(extract(json, request));
    // Without this check, two equal tables would pass as equal errors.
    ASSERT_TRUE(expected.starts_with("error")) << expected;
    for (const auto& starts : start_layouts(json)) {
      EXPECT_EQ(ranged(request, json, starts), expected);
    }
  }
}

TEST(TableRanges, OneBigArrayCutBetweenElementsGivesTheSerialTableOrLeavesItToTheSerialRun) {
  const std::string array = lines_as_array(records());
  const std::size_t line = array.find('\n', array.size() / 2) + 1;
  RangedRunOptions options;
  options.cuts_between_root_array_elements = true;
  const std::vector<TableRequest> requests = {
      {.rows = "[*]", .columns = {{"id", "id"}, {"v", "v"}, {"s", "s"}, {"late", "late"}}},
      {.rows = "[*]", .columns = {{"t", "tags[*]"}}, .on_multi = OnMulti::List},
      {.rows = "[*].tags[*]", .columns = {{"x", ""}}},
  };
  for (const TableRequest& request : requests) {
    for (const std::string& json : {array, array.substr(0, array.size() - 9),
                                    array.substr(0, line) + "]" + array.substr(line)}) {
      const std::string expected = outcome(extract(json, request));
      for (const auto& starts : start_layouts(json)) {
        EXPECT_EQ(ranged(request, json, starts, options), expected) << request.rows;
      }
    }
  }
  // Rows or columns that depend on an element's index, and rows that are the array itself.
  for (const TableRequest& request : {
           TableRequest{.rows = "[2:]", .columns = {{"id", "id"}}},
           TableRequest{.rows = "", .columns = {{"first", "[0].id"}}},
       }) {
    // A range that starts inside the array cannot tell from its own bytes which index its first
    // element has, and a row that is the whole array reaches across the ranges.
    EXPECT_EQ(ranged(request, array, start_layouts(array)[0], options), "no answer");
  }
}

// ---- Ranges cut while a gzip or zstd stream decodes --------------------------------------------

std::string serial_decoded(const TableRequest& request, const CompressedCase& stream,
                           std::size_t buffer_size) {
  auto run = TableRun::start(spec_of(request), serial_reader(stream, buffer_size),
                             TableRunOptions{});
  if (!run) return outcome(std::unexpected(run.error()));
  // With no batch_rows or pause_bytes set, one step takes in the whole source, so a single
  // finish_batch gives the table and the step's result matters only when it is an error.
  auto stepped = (*run)->step();
  if (!stepped) return outcome(std::unexpected(stepped.error()));
  return outcome((*run)->finish_batch());
}

std::string ranged_decoded(const TableRequest& request, const CompressedCase& stream,
                           const DecodedRangesOptions& decoding, std::size_t workers) {
  std::unique_ptr<DecodedRanges> ranges = decoded_ranges(stream, decoding);
  if (!ranges) return "no ranges";
  LockHost host;
  RangedRunOptions options;
  options.worker_count = workers;
  auto end = table_in_ranges(spec_of(request), *ranges, nullptr, host, options);
  EXPECT_TRUE(end.has_value());
  if (!end || !end->answer) return "no answer";
  return outcome(*end->answer);
}

TEST(TableRanges, DecodedGzipAndZstdGiveTheSerialTableAndErrors) {
  // One generator feeds both the decoding options and the worker counts, so adding a request or a
  // stream changes the draws of everything after it. The worker count, 1 + random() % 3, is one to
  // three.
  std::mt19937_64 random(3);
  const std::vector<TableRequest> requests = {
      {.rows = "", .columns = {{"id", "id"}, {"v", "v"}, {"s", "s"}, {"late", "late"}}},
      {.rows = "", .columns = {{"t", "tags[*]"}}, .on_multi = OnMulti::List},
      {.rows = "", .columns = {{"id", "id"}}, .dtypes = {{"id", "int32"}}},
  };
  std::size_t failed = 0, cases = 0;
  for (std::uint64_t seed = 0; seed < 2; ++seed) {
    for (const CompressedCase& stream : compressed_cases(records(), seed)) {
      for (const TableRequest& request : requests) {
        const DecodedRangesOptions decoding = random_decoding(random);
        const std::string expected =
            serial_decoded(request, stream, decoding.serial_buffer_size);
        EXPECT_EQ(ranged_decoded(request, stream, decoding, 1 + random() % 3), expected)
            << stream.label;
        failed += expected.starts_with("error");
        ++cases;
      }
    }
  }
  // Keeps both outcomes in the mix: more than a quarter must be errors and at least one must be a
  // table. With 24 cases, for example, 24 / 4 is 6 and seven errors would be the least that
  // passes.
  EXPECT_GT(failed, cases / 4);
  EXPECT_LT(failed, cases);
}

}  // namespace
}  // namespace jolvan::testing
