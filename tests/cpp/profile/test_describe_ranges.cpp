// describe() over a source scanned in parallel byte ranges must print exactly the serial
// profile (path order, counts, types, distinct counts under the cap or none past it, depth,
// bytes) and fail with the serial error, whatever the range starts (valid cuts, cuts inside
// values and strings).
#include "profile/describe_ranges.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "profile/description_text.h"
#include "profile_test_support.h"

namespace jolvan::testing {
namespace {

class StringInput final : public RangeInput {
 public:
  StringInput(std::string bytes, std::size_t serial) : bytes_(std::move(bytes)), serial_(serial) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t serial_buffer_size() const override { return serial_; }
  std::expected<std::span<const std::uint8_t>, IoError> read(
      std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>&) const override {
    if (offset >= bytes_.size()) return std::span<const std::uint8_t>{};
    length = std::min<std::size_t>(length, bytes_.size() - offset);
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes_.data()) + offset, length);
  }

 private:
  std::string bytes_;
  std::size_t serial_;
};

class LockHost final : public Host {
 public:
  void release_lock() override {}
  void acquire_lock() override {}
  std::expected<void, HostError> check_signals() override { return {}; }
};

std::string outcome(const std::expected<Description, RunFailure>& result) {
  if (result) return description_text(*result);
  if (const auto* scan = std::get_if<ScanFailure>(&result.error())) {
    return fmt::format("error at {}: {} near {}", scan->error.position, scan->error.message(),
                       scan->snippet);
  }
  return "other failure";
}

std::vector<std::vector<std::uint64_t>> start_layouts(const std::string& json) {
  std::vector<std::vector<std::uint64_t>> layouts;
  std::vector<std::uint64_t> lines{0};
  for (std::size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] == '\n') lines.push_back(i + 1);
  }
  layouts.push_back(lines);
  std::mt19937_64 random(11);
  for (int layout = 0; layout < 6; ++layout) {
    std::vector<std::uint64_t> starts{0};
    for (std::uint64_t at = 1; at < json.size(); at += 1 + random() % 70) starts.push_back(at);
    layouts.push_back(starts);
  }
  return layouts;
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

TEST(DescribeRanges, PrintsTheSerialProfileWhateverTheCuts) {
  const std::vector<std::string> fixtures = {
      records(),
      "{\n  \"a\": 1,\n  \"b\": [1, 2]\n}\n{\n  \"a\": \"x\\n}\"\n}\n[1, {\"c\": null}]\n",
  };
  for (const std::string& json : fixtures) {
    // A cap that the ids pass only once the ranges are merged, and one they never reach.
    for (std::uint64_t cap : {0, 50, 1000}) {
      DescribeOptions serial_options;
      serial_options.distinct_cap = cap;
      const std::string expected = outcome(describe_bytes(json, serial_options, 64));
      for (const auto& starts : start_layouts(json)) {
        StringInput input(json, 64);
        LockHost host;
        EXPECT_EQ(outcome(describe_in_ranges(input, starts, cap, nullptr, host, {})), expected);
      }
    }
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
      StringInput input(json, 64);
      LockHost host;
      EXPECT_EQ(outcome(describe_in_ranges(input, starts, 1000, nullptr, host, {})), expected);
    }
  }
}

}  // namespace
}  // namespace jolvan::testing
