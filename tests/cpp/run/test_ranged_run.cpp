// One source scanned in parallel byte ranges must give exactly what the serial loop gives:
// every accumulator (value-count and mode order, sums to the last bit), the order of streamed
// values, and every error with its offset, message, snippet and partial results, whatever the
// range starts (valid cuts, cuts inside strings and containers, cuts anywhere) and whatever
// the serial buffer size. Also range planning, progress, stops and aborts.
#include "run/ranged_run.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run/range_plan.h"
#include "source/decoded_ranges.h"
#include "source/decoding_reader.h"
#include "support/memory_reader.h"
#include "support/ranged_outcome.h"
#include "support/scan_harness.h"
#include "support/string_decoder.h"
#include "support/test_data.h"

namespace jolvan {
namespace {

using namespace std::chrono_literals;
using testing::collect;
using testing::Outcome;
using testing::render;
using testing::scan_serially;
using testing::SerialHost;
using testing::Streams;
using testing::StringInput;

// ---- Fixtures ---------------------------------------------------------------------------------

ScanPlan make_plan(const std::vector<std::string>& queries) {
  // A query that does not compile fails the expectation and gives an empty plan, because the
  // result must not be dereferenced without a value.
  auto plan = testing::plan_with_every_accumulator(queries);
  EXPECT_TRUE(plan.has_value());
  return plan ? std::move(*plan) : ScanPlan{};
}

// The calling thread's side of a ranged run, logged.
class FakeRangedHost final : public RangedRunHost {
 public:
  void release_lock() override {
    EXPECT_TRUE(locked_);
    locked_ = false;
  }
  void acquire_lock() override {
    EXPECT_FALSE(locked_);
    locked_ = true;
  }
  std::expected<void, HostError> check_signals() override {
    EXPECT_TRUE(locked_);
    // Counts from 1, with -1 meaning that no check fails. The count goes on across runs if a host
    // is reused.
    if (++signal_checks == fail_signal_check_at) return std::unexpected(HostError{"interrupted"});
    return {};
  }
  // Joins the batches of the whole run into one list per stream. How the run splits the values
  // into batches is therefore not compared with the serial scan, but their order is.
  std::expected<void, HostError> deliver_values(std::vector<StreamValues>& taken) override {
    EXPECT_TRUE(locked_);
    collect(streams, taken);
    return {};
  }
  std::expected<bool, HostError> report_progress(
      std::uint64_t bytes, const std::vector<ResultRecord>& results) override {
    EXPECT_TRUE(locked_);
    progress.push_back(bytes);
    // Partial results must describe exactly the prefix that is reported: a record that stopped at
    // another offset would include or lack matches.
    for (const ResultRecord& record : results) EXPECT_EQ(record.stopped_at, bytes);
    progress_results.push_back(results);
    // The report is logged before the comparison, so the size is at least 1 here and a setting of
    // 0 cannot match. True asks the run to stop.
    return progress.size() == stop_at_report;
  }

  int fail_signal_check_at = -1;
  std::size_t stop_at_report = 0;  // 1-based; 0 never
  int signal_checks = 0;
  Streams streams;
  std::vector<std::uint64_t> progress;
  std::vector<std::vector<ResultRecord>> progress_results;

 private:
  bool locked_ = true;
};

Outcome scan_in_ranges(const ScanPlan& plan, const StringInput& input,
                       const std::vector<std::uint64_t>& starts, std::size_t workers = 2,
                       FakeRangedHost* given_host = nullptr,
                       std::optional<std::uint64_t> progress_interval = std::nullopt,
                       RangedRunStats* stats = nullptr, bool between_root_array_elements = false) {
  // A caller that wants to look at the progress log passes its own host; otherwise this local one
  // serves. In both cases the streams are moved out at the end, so read them from the returned
  // outcome and not from the host.
  FakeRangedHost own_host;
  FakeRangedHost& host = given_host ? *given_host : own_host;
  RangedRunOptions options;
  options.worker_count = workers;
  options.progress_interval = progress_interval;
  options.stats = stats;
  // Says what lies between two cuts: elements of one top-level array when set, whole top-level
  // values when not. The starts must have been chosen with the same meaning to be merged, though
  // wrong ones may not change the answer.
  options.cuts_between_root_array_elements = between_root_array_elements;
  auto result = run_ranges(input, starts, plan, host, options);
  EXPECT_TRUE(result.has_value());
  if (!result) return {};
  return {render(*result), std::move(host.streams)};
}

// The context usually carries the input text, so a failing random round can be reproduced from its
// message.
void expect_same(const Outcome& serial, const Outcome& ranged, const std::string& context) {
  EXPECT_EQ(ranged.result, serial.result) << context;
  EXPECT_EQ(ranged.streams, serial.streams) << context;
}

// Sorted distinct range starts: 0, then `count` random offsets below `size`.
std::vector<std::uint64_t> random_starts(std::mt19937& random, std::uint64_t size,
                                         std::size_t count) {
  std::vector<std::uint64_t> starts{0};
  // There is no offset strictly inside fewer than two bytes. Going on would give the distribution
  // the bounds 1 and 0, or a wrapped upper bound for empty input. The truncation tests can produce
  // such inputs.
  if (size < 2) return starts;
  std::uniform_int_distribution<std::uint64_t> offset(1, size - 1);
  for (std::size_t i = 0; i < count; ++i) starts.push_back(offset(random));
  std::sort(starts.begin(), starts.end());
  // Works on sorted input, where equal offsets are neighbours. Each duplicate removed would have
  // been an empty range, so fewer than count + 1 starts may come back.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  return starts;
}

// Starts after every line break that opens a value, as the planner would choose with tiny ranges.
std::vector<std::uint64_t> every_line_start(const std::string& bytes) {
  std::vector<std::uint64_t> starts{0};
  // Comparing i + 1 with the size, rather than i with size - 1, keeps the loop from running on
  // empty input, where the subtraction would wrap.
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i) {
    // For "{}", a newline and "{}", the newline is at 2 and the start is 3. No check is made that
    // the line begins a top-level value, so spread-out records give wrong cuts too.
    if (bytes[i] == '\n' && (bytes[i + 1] == '{' || bytes[i + 1] == '[')) starts.push_back(i + 1);
  }
  return starts;
}

// Numbers whose float sums depend on their order, and strings with escapes, repeats and
// look-alikes of structure, from which the random inputs are made.
constexpr const char* kNumbers[] = {"0.1", "1e17",    "-3", "2.5e-3", "7",
                                    "123.456", "-0", "1e308", "3"};
// In JSON the third string spells the same text as the first, so the two must count as one value.
// The others hold an escaped quote, brackets that are not structure, and a number that is a string
// and must not enter a sum.
constexpr const char* kStrings[] = {"\"a\"",        "\"b\"",      "\"\\u0061\"",
                                    "\"x\\\"y\"", "\"[{\\n\"", "\"12.5\""};

// One of the three object shapes both generators below write, with no line ending: flat,
// nested, and spread over lines, one of which opens an array (a wrong cut there).
std::string random_object(std::size_t shape, const std::string& number, const std::string& text) {
  // The callers pass 0, 1 or 2. In the last shape an array and an object each begin right after a
  // line break inside the record, which every_line_start takes for the start of a record.
  switch (shape) {
    case 0: return "{\"a\":" + number + ",\"b\":[" + text + "," + number + "]}";
    case 1: return "{\"a\":" + text + ",\"c\":{\"a\":" + number + "}}";
    default:
      return "{\"a\":\n[" + number + ",\n" + text + "],\n\"b\":\n{\"a\":" + number + "}}";
  }
}

// NDJSON whose numbers make float sums depend on their order, with repeated values, escapes,
// nested values, and records spread over several lines (some of whose lines open a value, so
// that a cut there is wrong).
std::string random_ndjson(std::mt19937& random, std::size_t records) {
  std::string out;
  for (std::size_t r = 0; r < records; ++r) {
    const auto pick = [&](std::size_t n) { return random() % n; };
    // The number, the text and the shape are drawn in this fixed order, and the C++ standard fixes
    // the output of mt19937, so a seed gives the same text everywhere. In double arithmetic 1e17
    // swallows a 0.1 added to it and two 1e308 overflow to infinity, so adding up subtotals of
    // ranges can differ from adding in record order.
    const std::string number = kNumbers[pick(std::size(kNumbers))];
    const std::string text = kStrings[pick(std::size(kStrings))];
    const std::size_t shape = pick(6);
    switch (shape) {
      case 0:
      case 2:
        out += random_object(shape, number, text) + "\n";
        break;
      case 1:
        out += random_object(shape, number, text) + "\r\n";
        break;
      case 3:
        out += "[" + number + "," + text + "]\n";
        break;
      case 4:
        // Begins with spaces and ends with a blank line, so neither line break around it is
        // followed directly by the bracket that opens a value.
        out += "  {\"a\":{\"x\":[1,{\"y\":" + text + "}]}, \"b\": []}\n\n";
        break;
      default:
        // Two values on one line with nothing between them: a record boundary without any line
        // break.
        out += "{\"a\":" + number + "}{\"a\":" + text + "}\n";
        break;
    }
  }
  return out;
}

// Together these reach the generated shapes: "b[*]" the flat object, "c.a" the nested one, "a[1]"
// the array spread over lines, "[*]" the records that are arrays, and "a" and "*" the object
// members.
const std::vector<std::string> kQueries = {"a", "b[*]", "c.a", "*", "[*]", "a[1]"};

// ---- Range planning ---------------------------------------------------------------------------

TEST(RangePlan, CutsJustAfterNewlinesThatOpenAValue) {
  const std::string lines = "{\"a\":1}\n{\"a\":2}\n  {\"a\":3}\n[4]\n{\"a\":5}\n";
  const StringInput input(lines, 4096);
  auto starts = plan_range_starts(input, 4);
  ASSERT_TRUE(starts.has_value());
  // The first two lines take 8 bytes each. The third begins at 16 with two spaces, so no cut is
  // made there although one is due; the next cuts are at 26, before the array, and at 30 after its
  // four bytes.
  EXPECT_EQ(*starts, (std::vector<std::uint64_t>{0, 8, 26, 30}));
}

TEST(RangePlan, OneRangeForSmallInputsAndSingleDocuments) {
  const std::string lines = "{\"a\":1}\n{\"a\":2}\n";
  EXPECT_EQ(plan_range_starts(StringInput(lines, 64), 1 << 20)->size(), 1u);
  // Its lines open with braces too, but they are elements of one array. Cutting there would give
  // ranges that are not lists of whole values, so the planner must keep a single range.
  const std::string array = "[\n{\"a\":1},\n{\"a\":2},\n{\"a\":3}\n]\n";
  EXPECT_EQ(plan_range_starts(StringInput(array, 64), 2)->size(), 1u);
  EXPECT_FALSE(looks_like_value_lines(std::span(reinterpret_cast<const std::uint8_t*>(array.data()),
                                                array.size())));
  // An opening bracket at the start does not by itself mean a single document: here each line is a
  // complete array, and cuts are allowed.
  const std::string arrays = "[1,2]\n[3,4]\n[5]\n";
  EXPECT_GT(plan_range_starts(StringInput(arrays, 64), 2)->size(), 1u);
}

TEST(RangePlan, RangeSizeFromTheEnvironment) {
  // A null pointer, zero, and text with anything after the digits all fall back to the default.
  // "12k" must not be read as 12.
  EXPECT_EQ(range_bytes_from(nullptr), kDefaultRangeBytes);
  EXPECT_EQ(range_bytes_from("4096"), 4096u);
  EXPECT_EQ(range_bytes_from("0"), kDefaultRangeBytes);
  EXPECT_EQ(range_bytes_from("12k"), kDefaultRangeBytes);
}

TEST(RangePlan, BalancedRangesGiveEveryWorkerTheSameNumber) {
  constexpr std::uint64_t MB = 1 << 20;
  struct Case {
    std::uint64_t bytes, workers, ranges;
  };
  // At least three ranges each; more when ranges would pass the largest; fewer, still a
  // multiple of the workers, when ranges would go below the writers' size.
  for (const Case& c : {Case{600 * MB, 15, 45}, Case{600 * MB, 2, 20}, Case{100 * MB, 15, 15},
                        Case{10 * MB, 15, 2}, Case{33 * MB, 1, 3}, Case{3 * MB, 4, 1}}) {
    // For 600 MB on 2 workers, three ranges each would be 100 MB apiece, above the limit of 32. At
    // least 19 ranges are needed, rounded up to 20 so that both workers get ten of 30 MB.
    const std::uint64_t bytes = balanced_range_bytes(c.bytes, c.workers, 32 * MB, 3);
    EXPECT_LE(bytes, 32 * MB);
    // Division rounded up, because a last range that is not full still counts as one.
    EXPECT_EQ((c.bytes + bytes - 1) / bytes, c.ranges) << c.bytes << " on " << c.workers;
  }
  // Even for empty input the size must not be 0, since callers divide by it as the loop above
  // does.
  EXPECT_GE(balanced_range_bytes(0, 4, 32 * MB, 3), 1u);
}

TEST(RangedRun, OnlyRunsThatReadEverythingAreSplit) {
  ScanPlan plan = make_plan({"a"});
  EXPECT_TRUE(reads_whole_input(plan));
  // With a limit the serial scan may end before the end of input, so work on later ranges could be
  // wasted.
  plan.limit = 3;
  EXPECT_FALSE(reads_whole_input(plan));
  // The limit is removed first, so the last check fails because of the added accumulator alone.
  // Exists can be settled by a single match, which also lets a scan end early.
  plan.limit.reset();
  plan.accumulators.push_back({{AccumulatorKind::Exists, false, false}});
  EXPECT_FALSE(reads_whole_input(plan));
}

// ---- Same answers as the serial scan ----------------------------------------------------------

TEST(RangedRun, RandomNdjsonAnyCutsAnyBufferSize) {
  std::mt19937 random(14);
  const ScanPlan plan = make_plan(kQueries);
  for (int round = 0; round < 60; ++round) {
    const std::string bytes = random_ndjson(random, 1 + random() % 60);
    // Between 64 and 763 bytes, so serial buffers end inside records, strings and numbers as well
    // as between them.
    const std::size_t serial = 64 + random() % 700;
    const StringInput input(bytes, serial);
    // One serial result serves all four comparisons of the round: line starts, many random cuts, a
    // few random cuts on a single worker, and the planner's own cuts with three workers.
    const Outcome reference = scan_serially(plan, input);
    const std::string context = "round " + std::to_string(round) + " serial " +
                                std::to_string(serial) + "\n" + bytes;
    expect_same(reference, scan_in_ranges(plan, input, every_line_start(bytes)), context);
    expect_same(reference, scan_in_ranges(plan, input, random_starts(random, bytes.size(), 12)),
                context);
    expect_same(reference, scan_in_ranges(plan, input, random_starts(random, bytes.size(), 3), 1),
                context);
    const auto planned = plan_range_starts(input, 1 + random() % 200);
    ASSERT_TRUE(planned.has_value());
    expect_same(reference, scan_in_ranges(plan, input, *planned, 3), context);
  }
}

TEST(RangedRun, ValidCutsAreMergedAndWrongOnesRescanned) {
  std::string lines;
  // The value of "a" ends in an escaped backslash, so the quote after it does close the string. A
  // range that took that quote for an escaped one would read everything after it inside out.
  for (int i = 0; i < 200; ++i) lines += "{\"a\":\"x\\\\\",\"b\":[" + std::to_string(i) + "]}\n";
  const ScanPlan plan = make_plan({"a", "b[0]"});
  const StringInput input(lines, 256);
  const auto starts = every_line_start(lines);
  RangedRunStats stats;
  FakeRangedHost host;
  RangedRunOptions options;
  options.stats = &stats;
  ASSERT_TRUE(run_ranges(input, starts, plan, host, options).has_value());
  // The first range counts as merged too, so with correct cuts the number equals that of the
  // starts.
  EXPECT_EQ(stats.merged, starts.size());
  EXPECT_EQ(stats.rescanned, 0u);

  // Cuts inside records are all wrong: after a few, the calling thread scans the rest alone.
  std::vector<std::uint64_t> inside{0};
  // These offsets ignore the record lengths, which are 20 to 22 bytes depending on the digits of
  // the number.
  for (std::uint64_t at = 5; at < lines.size(); at += 50) inside.push_back(at);
  RangedRunStats wrong;
  options.stats = &wrong;
  auto result = run_ranges(input, inside, plan, host, options);
  ASSERT_TRUE(result.has_value());
  // The second query matches once per line, so the count stays at 200 however many ranges had to
  // be scanned again.
  EXPECT_EQ(result->records[1].count, 200u);
  // Each range ends up in exactly one of the two counters; none is lost and none is counted twice.
  EXPECT_EQ(wrong.merged + wrong.rescanned, inside.size());
  // More than half, not all, because a step of 50 can land on a record start: ten records of 20
  // bytes and five of 21 put one at 305, which is 5 + 6 * 50.
  EXPECT_GT(wrong.rescanned, inside.size() / 2);
}

TEST(RangedRun, CorpusFilesWithCutsEverywhere) {
  std::mt19937 random(7);
  // The long paths each aim at the structure of particular files and find nothing in the others,
  // so ranges without any match are merged as well. The wildcard queries apply more widely.
  const ScanPlan plan = make_plan({"[*]", "*", "features[*].geometry.type", "statuses[*].user.id",
                                   "performances[*].prices[*].amount", "[*].actor.login", "[*][5]"});
  for (const char* name : {"amazon_cellphones.ndjson", "canada.json", "citm_catalog.json",
                           "github_events.json", "numbers.json", "twitter.json"}) {
    const std::string bytes = testing::read_file(testing::data_path(std::string("corpus/") + name));
    const StringInput input(bytes, 65536);
    const Outcome reference = scan_serially(plan, input);
    // Forty cuts at arbitrary offsets. In a file that is one large document they fall inside it,
    // so the answer has to come from the handling of wrong cuts.
    expect_same(reference, scan_in_ranges(plan, input, random_starts(random, bytes.size(), 40)),
                name);
    const auto planned = plan_range_starts(input, 8192);
    ASSERT_TRUE(planned.has_value());
    expect_same(reference, scan_in_ranges(plan, input, *planned), name);
  }
}

// ---- One big top-level array cut between its elements -----------------------------------------

// One top-level array of the kinds of records random_ndjson writes, an element per line or
// spread over several lines (some of which open a value inside an element, so that a cut there
// is wrong), separated by commas at the end of a line or at the start of the next.
std::string random_array(std::mt19937& random, std::size_t elements) {
  std::string out = "[\n";
  for (std::size_t e = 0; e < elements; ++e) {
    const auto pick = [&](std::size_t n) { return random() % n; };
    const std::string number = kNumbers[pick(std::size(kNumbers))];
    const std::string text = kStrings[pick(std::size(kStrings))];
    // About one separator in four puts the comma at the start of the next line. The element then
    // follows a comma and not a line break, so the element boundary is not a line start.
    if (e != 0) out += pick(4) == 0 ? "\n," : ",\n";
    const std::size_t shape = pick(6);
    switch (shape) {
      case 0:
      case 1:
      case 2:
        out += random_object(shape, number, text);
        break;
      case 3:
        // The second line of this element opens an object, which makes a cut there look like the
        // start of an element although the array around it is still open.
        out += "[" + number + ",\n{\"a\":" + text + "}]";
        break;
      case 4:
        // A bare number: an element with no opening bracket to recognise it by.
        out += number;
        break;
      default:
        out += "{\"a\":{\"x\":[1,{\"y\":" + text + "}]}, \"b\": []}";
        break;
    }
  }
  return out + "\n]\n";
}

// None of these depends on which element it is in: each takes every element, or goes to any depth.
// That is the condition the next test examines, and the random tests assert it before they run.
const std::vector<std::string> kElementQueries = {"[*].a", "[*].b[*]", "[*].c.a", "[*]",
                                                  "[*].*", "(*|[*])*.a", "[*][*].a"};

TEST(RootArrayRanges, OnlyQueriesBlindToTheElementIndexAreSplit) {
  const std::pair<std::vector<std::string>, bool> cases[] = {
      {{"[*].a"}, true},
      {kElementQueries, true},
      {{"(*|[*])*.name"}, true},  // any depth, through elements too
      {{"**.name"}, false},       // object members only: nothing inside the array matters
      {{"[*].a", "b"}, true},    // b matches nothing in an array
      {{"[*].a", "[3].a"}, false},
      {{"[1:].a"}, false},
      {{"[0]"}, false},
      {{"[*].a", "(*|[*])*"}, false},  // matches the array itself
      {{""}, false},             // the array itself
      {{"a"}, false},            // nothing inside the array matters: it is skipped whole
      {{"[*].a", "**"}, false},  // ** matches the array itself
  };
  // A worker that begins in the middle of the array cannot know the index of its first element, so
  // a query such as "[3].a" rules out the split, as does one that matches the whole array. One
  // such query is enough to refuse the plan, even beside others that would allow it.
  for (const auto& [queries, splits] : cases) {
    EXPECT_EQ(splits_between_root_array_elements(make_plan(queries)), splits)
        << ::testing::PrintToString(queries);
  }
}

TEST(RootArrayRanges, RandomArraysAnyCutsAnyBufferSize) {
  std::mt19937 random(21);
  const ScanPlan plan = make_plan(kElementQueries);
  // Guards the premise: the option that marks the cuts as lying between elements is meant for
  // plans that pass this check.
  ASSERT_TRUE(splits_between_root_array_elements(plan));
  for (int round = 0; round < 60; ++round) {
    const std::string bytes = random_array(random, 1 + random() % 60);
    const StringInput input(bytes, 64 + random() % 700);
    const Outcome reference = scan_serially(plan, input);
    const std::string context = "round " + std::to_string(round) + "\n" + bytes;
    // Sets the option for cuts between elements in every run of the round. The line starts and
    // random offsets passed to it may still fall inside an element.
    const auto in_ranges = [&](const std::vector<std::uint64_t>& starts, std::size_t workers) {
      return scan_in_ranges(plan, input, starts, workers, nullptr, std::nullopt, nullptr, true);
    };
    expect_same(reference, in_ranges(every_line_start(bytes), 2), context);
    expect_same(reference, in_ranges(random_starts(random, bytes.size(), 12), 3), context);
    const auto planned = plan_root_array_element_starts(input, 1 + random() % 200);
    ASSERT_TRUE(planned.has_value());
    expect_same(reference, in_ranges(*planned, 2), context);
  }
}

TEST(RootArrayRanges, CutsBetweenElementsAreMergedWithoutRescans) {
  std::string bytes = "[\n";
  for (int i = 0; i < 300; ++i) {
    bytes += (i ? ",\n" : "") + std::string("{\"a\":") + std::to_string(i) + ",\"b\":[\"x\\\\\"]}";
  }
  bytes += "\n]";
  const ScanPlan plan = make_plan({"[*].a", "[*].b[*]"});
  const StringInput input(bytes, 256);
  // The general planner must not cut here, which shows that the starts below come from the array
  // planner.
  EXPECT_EQ(plan_range_starts(input, 512)->size(), 1u);  // not lines of values
  const auto starts = plan_root_array_element_starts(input, 512);
  ASSERT_TRUE(starts.has_value());
  // The text is 6792 bytes, about thirteen ranges of 512. Without this check a planner that
  // returned a single range would also pass the counts below.
  ASSERT_GT(starts->size(), 10u);
  RangedRunStats stats;
  const Outcome reference = scan_serially(plan, input);
  expect_same(reference,
              scan_in_ranges(plan, input, *starts, 2, nullptr, std::nullopt, &stats, true), bytes);
  EXPECT_EQ(stats.merged, starts->size());
  EXPECT_EQ(stats.rescanned, 0u);
}

TEST(RootArrayRanges, MalformedAndTruncatedArraysFailAsTheSerialScanDoes) {
  std::mt19937 random(8);
  const ScanPlan plan = make_plan(kElementQueries);
  // The last entry closes the array and opens another, so the elements after it belong to a second
  // top-level value, and ranges behind it must not be joined to the first.
  const char* damage[] = {"]", "}", "@", "\"", "{", "[", ":", ",", "42 ", "\n]\n[\n"};
  for (int round = 0; round < 80; ++round) {
    std::string bytes = random_array(random, 2 + random() % 40);
    // Even rounds insert a fragment before some existing byte; odd rounds cut the text short,
    // possibly to nothing, where the one start left is 0.
    if (round % 2 == 0) {
      bytes.insert(random() % bytes.size(), damage[random() % std::size(damage)]);
    } else {
      bytes.resize(random() % bytes.size());
    }
    const StringInput input(bytes, 64 + random() % 300);
    const Outcome reference = scan_serially(plan, input);
    const std::string context = "round " + std::to_string(round) + "\n" + bytes;
    expect_same(reference,
                scan_in_ranges(plan, input, every_line_start(bytes), 2, nullptr, std::nullopt,
                               nullptr, true),
                context);
  }
}

TEST(RangedRun, MalformedAndTruncatedInputFailsAtTheSamePlaceWithTheSamePartialResults) {
  std::mt19937 random(3);
  const ScanPlan plan = make_plan(kQueries);
  // Some of these close too much, some leave a string or container open, and some are stray
  // tokens. Where the damage lands inside a string it may be harmless, and then both scans must
  // succeed alike.
  const char* damage[] = {"]", "}", "@", "\"", "x", "{", "[", ":", "42 "};
  for (int round = 0; round < 80; ++round) {
    std::string bytes = random_ndjson(random, 2 + random() % 40);
    if (round % 2 == 0) {
      bytes.insert(random() % bytes.size(), damage[random() % std::size(damage)]);
    } else {
      bytes.resize(random() % bytes.size());
    }
    const StringInput input(bytes, 64 + random() % 300);
    const Outcome reference = scan_serially(plan, input);
    const std::string context = "round " + std::to_string(round) + "\n" + bytes;
    expect_same(reference, scan_in_ranges(plan, input, every_line_start(bytes)), context);
    // The random cuts also fall behind the damage. What a worker gathers there must not reach the
    // result once the error in an earlier range is known.
    expect_same(reference, scan_in_ranges(plan, input, random_starts(random, bytes.size(), 10)),
                context);
  }
}

TEST(RangedRun, AReadErrorIsTheSerialOne) {
  std::mt19937 random(5);
  const ScanPlan plan = make_plan(kQueries);
  for (int round = 0; round < 20; ++round) {
    const std::string bytes = random_ndjson(random, 30);
    StringInput input(bytes, 128);
    // Serial buffers are whole 128-byte reads: the failing one holds the failing offset.
    input.failing_offset = random() % bytes.size() / 128 * 128;
    // A random offset of 300 becomes 300 / 128 * 128 = 256, so the serial scan gets two full
    // buffers and then the error. Ranges that begin behind it must add nothing to the partial
    // results.
    const Outcome reference = scan_serially(plan, input);
    expect_same(reference, scan_in_ranges(plan, input, random_starts(random, bytes.size(), 8)),
                bytes);
  }
}

// ---- Ranges cut while a compressed stream decodes ----------------------------------------------

// The serial scan of a decoded stream: buffers of `serial` bytes, every one full but the last,
// then the decoding error if the stream fails at `fail_at`.
Outcome scan_decoded_serially(const ScanPlan& plan, const std::string& text,
                              std::optional<std::size_t> fail_at, std::size_t serial) {
  auto scan = AccumulatorScan::build(plan);
  EXPECT_TRUE(scan.has_value());
  // The decoder is wrapped in the ordinary reader, which makes the reference run through the same
  // single-source loop as uncompressed input.
  DecodingReader reader(std::make_unique<testing::StringDecoder>(text, fail_at), serial);
  // The serial host is given the scan because its delivery callback has no parameter: it has to
  // fetch the values itself.
  SerialHost host(*scan);
  const auto run = run_single_source(scan->engine(), reader, host, {});
  return {render(source_result_of(*scan, run).value()), std::move(host.streams)};
}

Outcome scan_decoded_in_ranges(const ScanPlan& plan, const std::string& text,
                               std::optional<std::size_t> fail_at,
                               const DecodedRangesOptions& decoding, std::size_t workers,
                               RangedRunStats* stats = nullptr) {
  // No list of starts is passed in this variant, because the cuts are chosen while the text is
  // being decoded. Each call makes its own decoder, so the serial reference and the ranged run do
  // not share a position in the stream.
  auto source = DecodedRanges::start(std::make_unique<testing::StringDecoder>(text, fail_at),
                                     decoding);
  EXPECT_NE(source, nullptr);
  FakeRangedHost host;
  RangedRunOptions options;
  options.worker_count = workers;
  options.stats = stats;
  auto result = run_ranges(*source, plan, host, options);
  EXPECT_TRUE(result.has_value());
  if (!result) return {};
  return {render(*result), std::move(host.streams)};
}

TEST(RangedRun, DecodedRangesGiveTheSerialAnswerErrorsAndDecodingFailures) {
  std::mt19937 random(21);
  const ScanPlan plan = make_plan(kQueries);
  const char* damage[] = {"]", "}", "@", "\"", "{", ":"};
  for (int round = 0; round < 60; ++round) {
    std::string text = random_ndjson(random, 1 + random() % 80);
    // The rounds take turns: untouched text, text with an inserted fragment, and a stream whose
    // decoding fails.
    if (round % 3 == 1) text.insert(random() % text.size(), damage[random() % std::size(damage)]);
    std::optional<std::size_t> fail_at;
    // The extra 1 admits a failure right at the end, after the whole text has been decoded.
    if (round % 3 == 2) fail_at = random() % (text.size() + 1);
    DecodedRangesOptions decoding;
    // Ranges of 1 to 300 bytes can be shorter than a single record, and a buffer count of 1 leaves
    // nothing to work ahead with.
    decoding.range_bytes = 1 + random() % 300;
    decoding.search_bytes = 1 + random() % 400;
    decoding.buffer_count = 1 + random() % 4;
    decoding.serial_buffer_size = 64 + random() % 500;
    const Outcome reference =
        scan_decoded_serially(plan, text, fail_at, decoding.serial_buffer_size);
    const std::string context = "round " + std::to_string(round) + "\n" + text;
    // The worker count follows the kind of round: one for untouched text, two for damaged text,
    // three for failing streams. The reference uses the same serial buffer size as the decoding
    // options.
    expect_same(reference, scan_decoded_in_ranges(plan, text, fail_at, decoding, 1 + round % 3),
                context);
  }
}

TEST(RangedRun, DecodedNdjsonIsMergedWithoutRescans) {
  std::string lines;
  // Each line is 16 or 17 bytes, far below the 200 search bytes set below, so a line start is near
  // every cut.
  for (int i = 0; i < 3000; ++i) lines += "{\"a\":" + std::to_string(i % 17) + ",\"b\":[1]}\n";
  const ScanPlan plan = make_plan({"a", "b[0]"});
  DecodedRangesOptions decoding;
  decoding.range_bytes = 1000;
  decoding.search_bytes = 200;
  decoding.buffer_count = 3;
  decoding.serial_buffer_size = 4096;
  RangedRunStats stats;
  expect_same(scan_decoded_serially(plan, lines, std::nullopt, 4096),
              scan_decoded_in_ranges(plan, lines, std::nullopt, decoding, 2, &stats), "lines");
  // The text is about 49,000 bytes, so ranges of 1000 give roughly 49. The bound leaves room for
  // the exact cuts while still proving that the stream was split.
  EXPECT_GT(stats.merged, 20u);
  EXPECT_EQ(stats.rescanned, 0u);
}

// ---- Progress, stops and aborts ---------------------------------------------------------------

TEST(RangedRun, ProgressGrowsWithTheMergedPrefixAndCanStopTheRun) {
  std::mt19937 random(9);
  std::string bytes;
  for (int i = 0; i < 400; ++i) bytes += "{\"a\":" + std::to_string(i) + "}\n";
  const StringInput input(bytes, 256);
  const ScanPlan plan = make_plan({"a"});
  const auto starts = plan_range_starts(input, 100).value();
  // The 400 lines make 3890 bytes, enough for more than twenty ranges of about 100 and for several
  // reports at an interval of 300.
  ASSERT_GT(starts.size(), 20u);

  FakeRangedHost host;
  const Outcome full = scan_in_ranges(plan, input, starts, 2, &host, 300);
  EXPECT_EQ(full.result, scan_serially(plan, input).result);
  ASSERT_GT(host.progress.size(), 5u);
  EXPECT_TRUE(std::is_sorted(host.progress.begin(), host.progress.end()));
  for (std::size_t i = 1; i < host.progress.size(); ++i) {
    // Reports come when the merged prefix has grown by at least the interval. The prefix grows by
    // whole pieces, so the distance may be larger than 300 but not smaller.
    EXPECT_GE(host.progress[i] - host.progress[i - 1], 300u);
    EXPECT_GE(*host.progress_results[i][0].count, *host.progress_results[i - 1][0].count);
  }

  FakeRangedHost stopping;
  stopping.stop_at_report = 3;
  RangedRunOptions options;
  options.progress_interval = 300;
  auto stopped = run_ranges(input, starts, plan, stopping, options);
  // A stop asked for by the host is a normal end: the run returns a result with no failure, and
  // the covered bytes tell where it ended.
  ASSERT_TRUE(stopped.has_value());
  // The third report, at index 2, is the one answered with true. Nothing beyond its offset may be
  // in the result, although workers may have scanned further by then.
  const std::uint64_t at = stopping.progress[2];
  EXPECT_EQ(stopped->bytes_covered, at);
  EXPECT_FALSE(stopped->failure.has_value());
  // Exactly the records before the stop: each line is a record.
  const auto lines = static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.begin() + at, '\n'));
  EXPECT_EQ(stopped->records[0].count, lines);
  EXPECT_EQ(stopped->records[0].stopped_at, at);
}

TEST(RangedRun, AnInterruptStopsEveryWorker) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += "{\"a\":" + std::to_string(i) + "}\n";
  const StringInput input(bytes, 4096);
  const ScanPlan plan = make_plan({"a"});
  FakeRangedHost host;
  host.fail_signal_check_at = 1;
  RangedRunOptions options;
  // With a period of zero a check is due at once, so the interrupt arrives while most of the 20000
  // records are still to be scanned.
  options.signal_check_period = 0ms;
  const auto starts = plan_range_starts(input, 1000).value();
  auto run = run_ranges(input, starts, plan, host, options);
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(std::get<HostError>(run.error()).message, "interrupted");
  // Exactly one: after a failed check the run must wind down without asking the host again.
  EXPECT_EQ(host.signal_checks, 1);
}

TEST(RangedRun, OneWorkerAndOneRangeGiveTheSerialAnswer) {
  std::mt19937 random(11);
  const ScanPlan plan = make_plan(kQueries);
  const std::string bytes = random_ndjson(random, 50);
  const StringInput input(bytes, 100);
  const Outcome reference = scan_serially(plan, input);
  expect_same(reference, scan_in_ranges(plan, input, {0}), "one range");
  expect_same(reference, scan_in_ranges(plan, input, every_line_start(bytes), 1), "one worker");
  // Empty input still has its one start at 0, so the run gets a single range of no bytes and must
  // answer as the serial scan does.
  const StringInput empty("", 100);
  expect_same(scan_serially(plan, empty), scan_in_ranges(plan, empty, {0}), "empty");
}

// Lends what a plain file's input lends, and cuts the file at `cut` right after lending the
// first view that reaches past that offset, before the worker scans it.
class CuttingInput final : public RangeInput {
 public:
  // The path is needed beside the wrapped input because the cut is made on the file itself, behind
  // the input's back.
  CuttingInput(std::unique_ptr<RangeInput> input, std::string path, std::uint64_t cut)
      : input_(std::move(input)), path_(std::move(path)), cut_(cut) {}
  std::uint64_t size() const override { return input_->size(); }
  std::size_t serial_buffer_size() const override { return input_->serial_buffer_size(); }
  std::expected<std::span<const std::uint8_t>, IoError> read(
      std::uint64_t offset, std::size_t length,
      std::vector<std::uint8_t>& scratch) const override {
    auto view = input_->read(offset, length, scratch);
    // The view is tested first, since a failed read has no size. Several workers read at the same
    // time, and the exchange lets just one of them cut the file. Reading before cutting matters:
    // the view must already be lent when its bytes disappear.
    if (view && offset + view->size() > cut_ && !cut_done_.exchange(true)) {
      EXPECT_EQ(truncate(path_.c_str(), static_cast<off_t>(cut_)), 0);
    }
    return view;
  }
  // Passed on to the real input, which can tell whether the file still covers a view. A wrapper
  // that answered "nothing lost" would let zeros be judged as content.
  std::optional<IoError> lost_bytes(std::span<const std::uint8_t> view) const override {
    return input_->lost_bytes(view);
  }

 private:
  std::unique_ptr<RangeInput> input_;
  std::string path_;
  std::uint64_t cut_;
  // Mutable because reading is const in the interface, and atomic because the workers share this
  // one input.
  mutable std::atomic<bool> cut_done_{false};
};

// A plain file cut while its ranges are scanned: the view being scanned reads zeros past the
// cut, views lent later fail; the run fails with the cut, never with what zeros look like.
TEST(RangedRun, AFileCutWhileItsRangesAreScannedFailsWithTheCut) {
  std::mt19937 random(17);
  const ScanPlan plan = make_plan(kQueries);
  std::string bytes;
  while (bytes.size() < 600'000) bytes += random_ndjson(random, 200);
  const std::string path = ::testing::TempDir() + "jolvan-ranges-cut.ndjson";
  // The first cut lies inside the first buffer of 65,536 bytes, the second inside the fifth, since
  // 300,123 / 65,536 is 4 with a remainder.
  for (const std::uint64_t cut : {std::uint64_t{10'000}, std::uint64_t{300'123}}) {
    SCOPED_TRACE(cut);
    // Written anew for each case, as the previous one left the file short. The temporary stream is
    // destroyed at the end of the statement, which flushes and closes the file before it is opened
    // below.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto file = open_file_range_input(path, Compression::Unspecified, 65'536);
    ASSERT_NE(file, nullptr);
    const CuttingInput input(std::move(file), path, cut);
    FakeRangedHost host;
    RangedRunOptions options;
    options.worker_count = 4;
    // The starts come from the full text, so many of them lie beyond the cut and their ranges are
    // asked for after the bytes are gone.
    auto result = run_ranges(input, every_line_start(bytes), plan, host, options);
    // The run itself completes; a lost file is a failure of the source and is found inside its
    // result, unlike an interrupt.
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->failure.has_value());
    const auto* io = std::get_if<IoError>(&*result->failure);
    // A scan failure here would mean that the zeros past the cut had been reported as malformed
    // input; the rendered result is printed to show it.
    ASSERT_NE(io, nullptr) << render(*result);
    EXPECT_EQ(io->message, "the file became shorter while it was read");
  }
  unlink(path.c_str());
}

}  // namespace
}  // namespace jolvan
