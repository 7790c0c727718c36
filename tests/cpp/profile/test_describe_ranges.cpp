// describe() over a source scanned in parallel byte ranges must print exactly the serial
// profile (path order, counts, types, distinct counts under the cap or none past it, depth,
// bytes) and fail with the serial error, whatever the range starts (valid cuts, cuts inside
// values and strings).
#include "profile/describe_ranges.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "profile/description_text.h"
#include "profile_test_support.h"
#include "profile/describe_run.h"
#include "support/compressed_streams.h"
#include "support/range_support.h"

namespace jolvan::testing {
namespace {

std::string outcome(const std::expected<Description, RunFailure>& result) {
  if (result) return description_text(*result);
  if (const auto* scan = std::get_if<ScanFailure>(&result.error())) {
    return fmt::format("error at {}: {} near {}", scan->error.position, scan->error.message(),
                       scan->snippet);
  }
  if (const auto* read = std::get_if<IoError>(&result.error())) {
    return fmt::format("read error: {}", read->message);
  }
  return "other failure";
}


std::string records() {
  std::string json;
  for (int i = 0; i < 120; ++i) {
    json += fmt::format(
        "{{\"id\": {}, \"name\": \"n{}\", \"tags\": [{}], \"deep\": {{\"a\": [[{}]]}}{}}}\n", i,
        i % 9, i % 4 ? "\"x\", 1" : "", i % 3 ? "null" : "true",
        i % 17 == 0 ? fmt::format(", \"late{}\": {}", i % 2, i / 5.0) : "");
  }
  return json;
}

// Describing `json` in ranges under `cap`, over every layout of cuts, gives the profile (or the
// error) of describing it whole.
void expect_the_serial_profile(const std::string& json, std::uint64_t cap,
                               const RangedRunOptions& options = {}) {
  DescribeOptions serial_options;
  serial_options.distinct_cap = cap;
  const std::string expected = outcome(describe_bytes(json, serial_options, 64));
  for (const auto& starts : start_layouts(json)) {
    StringRangeInput input(json, 64);
    PlannedRanges ranges(input, starts);
    LockHost host;
    EXPECT_EQ(outcome(describe_in_ranges(ranges, cap, nullptr, host, options)), expected)
        << json;
  }
}

TEST(DescribeRanges, PrintsTheSerialProfileWhateverTheCuts) {
  const std::vector<std::string> fixtures = {
      records(),
      "{\n  \"a\": 1,\n  \"b\": [1, 2]\n}\n{\n  \"a\": \"x\\n}\"\n}\n[1, {\"c\": null}]\n",
  };
  for (const std::string& json : fixtures) {
    // A cap that the ids pass only once the ranges are merged, and one they never reach.
    for (std::uint64_t cap : {0, 50, 1000}) expect_the_serial_profile(json, cap);
  }
}

TEST(DescribeRanges, FailsWithTheSerialError) {
  const std::string good = records();
  const std::size_t line = good.find('\n', good.size() / 2) + 1;
  for (const std::string& json : {good.substr(0, good.size() - 9),
                                  good.substr(0, line) + "}" + good.substr(line), good + "5\n"}) {
    const std::string expected = outcome(describe_bytes(json, {}, 64));
    ASSERT_TRUE(expected.starts_with("error")) << expected;
    for (const auto& starts : start_layouts(json)) {
      StringRangeInput input(json, 64);
      PlannedRanges ranges(input, starts);
      LockHost host;
      EXPECT_EQ(outcome(describe_in_ranges(ranges, 1000, nullptr, host, {})), expected);
    }
  }
}

// One top-level array of the records, an element per line, cut between its elements: the parts
// after the first start inside the array.
TEST(DescribeRanges, OneBigArrayCutBetweenElementsGivesTheSerialProfileAndErrors) {
  const std::string array = lines_as_array(records());
  const std::size_t line = array.find('\n', array.size() / 2) + 1;
  for (const std::string& json :
       {array, array + "{\"after\": [1]}\n", array.substr(0, array.size() - 9),
        array.substr(0, line) + "}" + array.substr(line), array.substr(0, line) + "]" +
        array.substr(line)}) {
    RangedRunOptions options;
    options.cuts_between_root_array_elements = true;
    for (std::uint64_t cap : {0, 50, 1000}) expect_the_serial_profile(json, cap, options);
  }
}

// ---- Ranges cut while a gzip or zstd stream decodes --------------------------------------------

TEST(DescribeRanges, DecodedGzipAndZstdGiveTheSerialProfileAndErrors) {
  std::mt19937_64 random(11);
  std::size_t failed = 0, cases = 0;
  for (std::uint64_t seed = 0; seed < 3; ++seed) {
    for (const CompressedCase& stream : compressed_cases(records(), seed)) {
      const DecodedRangesOptions decoding = random_decoding(random);
      const std::uint64_t cap = random() % 2 ? 50 : 1000;
      DescribeOptions serial_options;
      serial_options.distinct_cap = cap;
      QuietHost serial_host;
      auto reader = serial_reader(stream, decoding.serial_buffer_size);
      const std::string expected = outcome(describe_source(*reader, serial_host, serial_options));
      std::unique_ptr<DecodedRanges> ranges = decoded_ranges(stream, decoding);
      ASSERT_NE(ranges, nullptr);
      LockHost host;
      RangedRunOptions options;
      options.worker_count = 1 + random() % 3;
      EXPECT_EQ(outcome(describe_in_ranges(*ranges, cap, nullptr, host, options)), expected)
          << stream.label;
      failed += expected.starts_with("error") || expected.starts_with("read error");
      ++cases;
    }
  }
  EXPECT_GT(failed, cases / 4);
  EXPECT_LT(failed, cases);
}

}  // namespace
}  // namespace jolvan::testing
