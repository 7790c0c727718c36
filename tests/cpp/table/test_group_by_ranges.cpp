// A group-by over a source scanned in parallel byte ranges must give the serial run's table
// cell for cell (group order, exact and float sums to the last bit, extremes, means, distinct
// counts, first and last) and the serial errors, whatever the range starts (valid cuts, cuts
// inside values) and the buffer size; where only the serial run can tell (a Shape error in the
// rows, the group limit) it says so instead of answering.
#include "table/group_by_ranges.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "group_by_test_support.h"
#include "support/compressed_streams.h"
#include "support/memory_reader.h"
#include "support/range_support.h"
#include "table/group_by_run.h"

namespace jolvan::testing {
namespace {


GroupBySpec events_spec(std::optional<std::uint64_t> max_groups = kDefaultMaxGroups) {
  GroupBySpec spec;
  spec.rows = "";
  spec.keys = {{"type", "type"}};
  const std::vector<std::pair<std::string, std::string>> aggregates = {
      {"n", "count"}, {"size", "sum"},  {"low", "min"},   {"high", "max"}, {"avg", "mean"},
      {"u", "count_unique"}, {"first", "first"}, {"last", "last"}};
  for (const auto& [name, op] : aggregates) {
    std::optional<std::string> path = "size";
    if (op == "count") path = std::nullopt;
    if (op == "count_unique" || op == "first" || op == "last") path = "actor";
    auto aggregate = make_aggregate_spec(name, op, path);
    EXPECT_TRUE(aggregate.has_value());
    spec.aggregates.push_back(std::move(*aggregate));
  }
  spec.max_groups = max_groups;
  return spec;
}

std::expected<ExtractedTable, RunError> serial_of(const GroupBySpec& spec,
                                                 std::unique_ptr<SourceReader> reader) {
  auto run = GroupByRun::start(spec, std::move(reader), TableRunOptions{});
  if (!run) return std::unexpected(run.error());
  auto table = (*run)->run();
  if (!table) return std::unexpected(table.error());
  return std::move(**table);
}

std::expected<ExtractedTable, RunError> serial(const GroupBySpec& spec, const std::string& json) {
  return serial_of(spec, std::make_unique<MemoryReader>(MemoryReader::with_buffer_size(json, 64)));
}

std::string describe(const std::expected<ExtractedTable, RunError>& answer) {
  if (!answer) {
    return fmt::format("error {} at {}: {} near {}", static_cast<int>(answer.error().kind),
                       answer.error().offset, answer.error().message, answer.error().snippet);
  }
  std::string text;
  for (const auto& row : render(*answer)) text += fmt::format("{}\n", fmt::join(row, " | "));
  return text;
}

TableRangesEnd ranged(const GroupBySpec& spec, const std::string& json,
                        const std::vector<std::uint64_t>& starts, std::size_t workers = 2,
                        bool between_root_array_elements = false) {
  StringRangeInput input(json, 64);
  LockHost host;
  RangedRunOptions options;
  options.worker_count = workers;
  options.cuts_between_root_array_elements = between_root_array_elements;
  PlannedRanges ranges(input, starts);
  auto end = group_by_in_ranges(spec, ranges, nullptr, host, options);
  EXPECT_TRUE(end.has_value());
  return end ? std::move(*end) : TableRangesEnd{};
}


// Events whose float sums depend on the order of addition, integer sums past 2^63 in one group,
// missing and null keys, 1 and 1.0 as one key, strings and numbers of one actor field.
std::string tricky_events() {
  std::string json;
  const char* types[] = {"\"push\"", "\"fork\"", "null", "1", "1.0", "\"watch\""};
  for (int i = 0; i < 200; ++i) {
    const std::string type = i % 7 == 3 ? "" : fmt::format("\"type\": {}, ", types[i % 6]);
    std::string size;
    switch (i % 5) {
      case 0: size = "0.1"; break;
      case 1: size = "1e16"; break;
      case 2: size = std::to_string(i * 13); break;
      case 3: size = "null"; break;
      case 4: size = i % 2 ? "-3.3e-5" : "12345678901234567890"; break;
    }
    json += fmt::format("{{{}\"size\": {}, \"actor\": \"a{}\"}}\n", type, size, i % 11);
  }
  return json;
}

TEST(GroupByRanges, GivesTheSerialTableWhateverTheCuts) {
  const std::vector<std::string> fixtures = {
      tricky_events(),
      // One pretty-printed document per line group: most cuts fall inside values.
      "{\n  \"type\": \"a\",\n  \"size\": 0.1,\n  \"actor\": \"x\"\n}\n{\n  \"type\": \"b\",\n"
      "  \"size\": 0.2\n}\n{\"type\": \"a\", \"size\": 0.3, \"actor\": \"y\"}\n",
      // Sums that only fit in 128 bits until the end, where they fit again.
      "{\"type\": 1, \"size\": 9223372036854775807}\n{\"type\": 1, \"size\": 9223372036854775807}\n"
      "{\"type\": 1, \"size\": -9223372036854775807}\n"
      "{\"type\": 1, \"size\": -9223372036854775807}\n",
  };
  const GroupBySpec spec = events_spec();
  for (const std::string& json : fixtures) {
    const std::string expected = describe(serial(spec, json));
    EXPECT_FALSE(expected.starts_with("error")) << expected;
    for (const auto& starts : start_layouts(json)) {
      for (std::size_t workers : {1, 2, 3}) {
        const TableRangesEnd end = ranged(spec, json, starts, workers);
        ASSERT_TRUE(end.answer.has_value());
        EXPECT_EQ(describe(*end.answer), expected) << json;
      }
    }
  }
}

TEST(GroupByRanges, OneBigArrayCutBetweenElementsGivesTheSerialTable) {
  const std::string lines = tricky_events();
  const std::string array = lines_as_array(lines);
  const std::size_t line = array.find('\n', array.size() / 2) + 1;
  GroupBySpec spec = events_spec();
  spec.rows = "[*]";
  for (const std::string& json : {array, array.substr(0, array.size() - 9),
                                  array.substr(0, line) + "}" + array.substr(line)}) {
    const std::string expected = describe(serial(spec, json));
    for (const auto& starts : start_layouts(json)) {
      const TableRangesEnd end = ranged(spec, json, starts, 2, true);
      ASSERT_TRUE(end.answer.has_value());
      EXPECT_EQ(describe(*end.answer), expected) << json.substr(0, 80);
    }
  }
  // Rows of some indices only: the serial run answers.
  spec.rows = "[1:]";
  EXPECT_FALSE(ranged(spec, array, start_layouts(array)[0], 2, true).answer.has_value());
}

TEST(GroupByRanges, ScanErrorsAreTheSerialOnes) {
  const std::string good = tricky_events();
  const std::size_t line = good.find('\n', 900) + 1;
  const std::vector<std::string> damaged = {
      good.substr(0, good.size() - 5),                        // truncated
      good.substr(0, line) + "]" + good.substr(line),          // corrupt in the middle
      good + "{\"type\": \"x\", \"size\": [1, 2}\n",           // corrupt at the end
      good + "7\n",                                            // a top-level scalar
  };
  const GroupBySpec spec = events_spec();
  for (const std::string& json : damaged) {
    const std::string expected = describe(serial(spec, json));
    ASSERT_TRUE(expected.starts_with("error")) << json.substr(json.size() - 60) << "\n" << expected;
    for (const auto& starts : start_layouts(json)) {
      const TableRangesEnd end = ranged(spec, json, starts);
      ASSERT_TRUE(end.answer.has_value());
      EXPECT_EQ(describe(*end.answer), expected);
    }
  }
}

TEST(GroupByRanges, ShapeErrorsAndTheGroupLimitGoToTheSerialRun) {
  const std::string json = tricky_events();
  const std::vector<std::uint64_t> lines = start_layouts(json).front();
  // A string under sum, in the last range only.
  const std::string with_string = json + "{\"type\": \"push\", \"size\": \"big\"}\n";
  EXPECT_FALSE(ranged(events_spec(), with_string, lines).answer.has_value());
  // Five groups in all (1 and 1.0 are one, missing and null another), the limit four: passed
  // only once the ranges are merged.
  EXPECT_FALSE(ranged(events_spec(4), json, lines).answer.has_value());
  const TableRangesEnd within = ranged(events_spec(5), json, lines);
  ASSERT_TRUE(within.answer.has_value());
  EXPECT_EQ(describe(*within.answer), describe(serial(events_spec(5), json)));
}

TEST(GroupByRanges, AnErrorAfterAWrongCutIsNoError) {
  // The second range starts inside a string that looks like a broken document.
  const std::string json = "{\"type\": \"a\", \"actor\": \"x]]]\\n}}}\"}\n{\"type\": \"b\"}\n";
  const std::uint64_t inside = json.find("]]]");
  const TableRangesEnd end = ranged(events_spec(), json, {0, inside});
  ASSERT_TRUE(end.answer.has_value());
  EXPECT_EQ(describe(*end.answer), describe(serial(events_spec(), json)));
}

TEST(GroupByRanges, AnInterruptStopsTheRun) {
  std::string json;
  for (int i = 0; i < 20000; ++i) json += fmt::format("{{\"type\": {}, \"size\": 1}}\n", i % 3);
  std::vector<std::uint64_t> starts{0};
  for (std::uint64_t at = 4096; at < json.size(); at += 4096) {
    starts.push_back(json.find('\n', at) + 1);
  }
  StringRangeInput input(json, 64);
  LockHost host;
  host.interrupt = true;
  RangedRunOptions options;
  options.signal_check_period = std::chrono::milliseconds(0);
  PlannedRanges ranges(input, starts);
  auto end = group_by_in_ranges(events_spec(), ranges, nullptr, host, options);
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(std::get<HostError>(end.error()).message, "interrupted");
}

// ---- Ranges cut while a gzip or zstd stream decodes --------------------------------------------

// The same spec over ranges cut while `stream` decodes, and over its serial reader.
struct DecodedOutcomes {
  std::string serial;
  std::optional<std::string> ranged;  // nothing when the serial run must answer
};

DecodedOutcomes run_decoded(const GroupBySpec& spec, const CompressedCase& stream,
                            const DecodedRangesOptions& decoding, std::size_t workers) {
  DecodedOutcomes outcomes{describe(serial_of(spec, serial_reader(stream,
                                                                   decoding.serial_buffer_size))),
                           std::nullopt};
  std::unique_ptr<DecodedRanges> ranges = decoded_ranges(stream, decoding);
  if (!ranges) return outcomes;
  LockHost host;
  RangedRunOptions options;
  options.worker_count = workers;
  auto end = group_by_in_ranges(spec, *ranges, nullptr, host, options);
  EXPECT_TRUE(end.has_value()) << stream.label;
  if (end && end->answer) outcomes.ranged = describe(*end->answer);
  return outcomes;
}

TEST(GroupByRanges, DecodedGzipAndZstdGiveTheSerialTableAndErrors) {
  std::mt19937_64 random(5);
  const GroupBySpec spec = events_spec();
  std::size_t answered = 0, failed = 0;
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    for (const CompressedCase& stream : compressed_cases(tricky_events(), seed)) {
      const DecodedRangesOptions decoding = random_decoding(random);
      const DecodedOutcomes outcomes = run_decoded(spec, stream, decoding, 1 + random() % 3);
      // Only the serial run answers where garbage decoded from a damaged stream holds a value
      // a sum cannot take.
      if (!outcomes.ranged) {
        EXPECT_TRUE(outcomes.serial.starts_with("error")) << stream.label;
        continue;
      }
      ++answered;
      failed += outcomes.serial.starts_with("error");
      EXPECT_EQ(*outcomes.ranged, outcomes.serial) << stream.label;
    }
  }
  EXPECT_GT(answered, 60u);
  EXPECT_GT(failed, 20u);
}

TEST(GroupByRanges, ShapeErrorsInADecodedStreamGoToTheSerialRun) {
  const std::string json = tricky_events() + "{\"type\": \"push\", \"size\": \"big\"}\n";
  DecodedRangesOptions decoding;
  decoding.range_bytes = 500;
  decoding.serial_buffer_size = 256;
  for (const Compression codec : {Compression::Gzip, Compression::Zstd}) {
    const CompressedCase stream{"", codec, SharedBytes::adopt(compress_with(codec, json))};
    const DecodedOutcomes outcomes = run_decoded(events_spec(), stream, decoding, 2);
    EXPECT_FALSE(outcomes.ranged.has_value());
    EXPECT_TRUE(outcomes.serial.starts_with("error")) << outcomes.serial;
    const DecodedOutcomes limited = run_decoded(events_spec(4), stream, decoding, 2);
    EXPECT_FALSE(limited.ranged.has_value());
  }
}

}  // namespace
}  // namespace jolvan::testing
