// The pull step behind items()/kvitems(), driven with in-memory readers: what each step reads,
// what it queues and in which order, how limits, stops and early ends settle the scan and close
// the reader, and how failures come out after the values completed before them.
#include "pull/items_scan.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/scan_harness.h"
#include "support/memory_reader.h"
#include "support/test_data.h"

namespace jolvan {
namespace {

using testing::render_value;

// What the scan did to its reader, kept outside the reader so that it can be read after the
// scan (and the reader it owns) are gone.
struct ReaderLog {
  // Counts buffers with data. The empty buffer that marks the end of the input and a failed read
  // are both left out, so a scan read to its end shows the number of real buffers.
  std::size_t buffers_read = 0;
  // A count and not a flag, so that a second close would show up in the tests.
  std::size_t closes = 0;
  std::size_t released = 0;  // the reader was destroyed
};

// A MemoryReader that reports to a ReaderLog.
class LoggedReader final : public SourceReader {
 public:
  // The log is borrowed and written to as late as the destructor, so it must outlive the scan that
  // owns this reader. The tests declare the log before the scan for that reason, since locals are
  // destroyed in reverse order.
  LoggedReader(MemoryReader reader, ReaderLog* log) : reader_(std::move(reader)), log_(log) {}
  ~LoggedReader() override { ++log_->released; }

  std::expected<std::span<const std::uint8_t>, IoError> next() override {
    auto buffer = reader_.next();
    if (buffer && !buffer->empty()) ++log_->buffers_read;
    return buffer;
  }
  // Only recorded, not passed on to reader_: the tests ask whether and how often the scan closes
  // its reader.
  void close() override { ++log_->closes; }

 private:
  MemoryReader reader_;
  ReaderLog* log_;
};

// The constructor is not explicit, so a test can pass a braced list such as {{"a[*]"}, false, 1}
// straight to make_scan: queries, key-value mode, limit. given and mode are not constructor
// arguments and are set on a named request afterwards.
struct ScanRequest {
  ScanRequest(std::vector<std::string> texts, bool key_values = false,
              std::optional<std::uint64_t> value_limit = std::nullopt)
      : queries(std::move(texts)), key_value_mode(key_values), limit(value_limit) {}

  std::vector<std::string> queries;
  bool key_value_mode = false;
  std::optional<std::uint64_t> limit;
  std::vector<AccumulatorSpec> given;
  RunMode mode = RunMode::Batched;
};

// Compiles the queries and hands the reader over to the new scan. A failure in either step is
// recorded as a test failure and gives nullptr; the EXPECT macros are used because ASSERT needs a
// function returning void.
std::unique_ptr<ItemsScan> make_scan(const ScanRequest& request,
                                     std::unique_ptr<SourceReader> reader) {
  auto automata = compile_queries(request.queries);
  EXPECT_TRUE(automata.has_value()) << (automata ? "" : automata.error().display());
  if (!automata) return nullptr;
  ItemsScanOptions options;
  options.key_value_mode = request.key_value_mode;
  options.limit = request.limit;
  options.engine.mode = request.mode;
  auto scan = ItemsScan::create(*automata, request.given, std::move(reader), options);
  EXPECT_TRUE(scan.has_value());
  return scan ? std::move(*scan) : nullptr;
}

// Wraps the reader so that its reads, closes and destruction end up in log, which must outlive the
// returned scan.
std::unique_ptr<ItemsScan> make_scan(const ScanRequest& request, MemoryReader reader,
                                     ReaderLog* log) {
  return make_scan(request, std::make_unique<LoggedReader>(std::move(reader), log));
}

// "q:value", or "q:key=value" in key-value mode.
std::string describe(const PendingValue& pending, bool key_value_mode) {
  std::string text = std::to_string(pending.query) + ":";
  if (key_value_mode) text += pending.key + "=";
  return text + render_value(to_value(pending.value));
}

// Empties the queue without stepping the scan, so no input is read. It also works on a scan that
// has ended, whose queued values stay available.
std::vector<std::string> take_all_pending(ItemsScan& scan) {
  std::vector<std::string> taken;
  while (scan.has_pending()) taken.push_back(describe(scan.take_pending(), scan.key_value_mode()));
  return taken;
}

// Everything an iterator would hand out, step by step until the scan is exhausted; a failure
// is logged as "error: <message>" after the values before it.
std::vector<std::string> drain(ItemsScan& scan) {
  std::vector<std::string> out;
  // active() turns false once the scan has ended, settled or failed, so the loop needs no separate
  // exit on an error.
  while (scan.active()) {
    auto step = scan.step();
    // Values are taken before the step's result is looked at, because a failing step can still
    // have queued the values completed ahead of the failure.
    for (std::string& text : take_all_pending(scan)) out.push_back(std::move(text));
    if (!step) {
      // Handles a ScanFailure and takes anything else to be an IoError; std::get throws on another
      // alternative. A test that expects OutOfMemory therefore calls step() itself.
      if (const auto* failure = std::get_if<ScanFailure>(&step.error())) {
        out.push_back("error: " + failure->error.message());
      } else {
        out.push_back("io error: " + std::get<IoError>(step.error()).message);
      }
    }
  }
  return out;
}

// ---- What is delivered, in which order --------------------------------------------------------

struct DeliveryCase {
  // Becomes part of the gtest test name, so it has to be unique among the cases and made of
  // letters, digits and underscores.
  std::string name;
  std::string document;
  ScanRequest request;
  std::vector<std::size_t> cuts;  // buffer boundaries; none: one buffer
  std::vector<std::string> expected;
};

class Delivery : public ::testing::TestWithParam<DeliveryCase> {};

TEST_P(Delivery, HandsOutTheCompletedValuesInOrder) {
  const DeliveryCase& c = GetParam();
  // The expected list is the same for both modes, so neither may change the grouping or the order.
  // The parameter is const, hence the copy of the request that receives the mode.
  for (const RunMode mode : {RunMode::Batched, RunMode::Pipelined}) {
    ScanRequest request = c.request;
    request.mode = mode;
    ReaderLog log;
    auto scan = make_scan(request, MemoryReader::with_cuts(c.document, c.cuts), &log);
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(drain(*scan), c.expected) << (mode == RunMode::Batched ? "batched" : "pipelined");
  }
}

std::vector<DeliveryCase> delivery_cases() {
  // The first 18 bytes end right after the first object's comma. Uncut, both x values come before
  // both y values, since values are grouped by query within a buffer. Cut at 18, each buffer is
  // grouped on its own, giving x and y of the first object and then those of the second.
  const std::string two_records = R"([{"x": 1, "y": 2}, {"x": 3, "y": 4}])";
  // The limit applies to each query separately: with a limit of 2, [*] stops after 1 and 2, while
  // [2:] still delivers 3 and 4. Of the cuts, 9 falls just behind the first record's newline and 6
  // falls inside the key longer_key, which must come out whole.
  return {
      {"ElementsOfAnArray", R"({"a": [1, [2, 3], 4]})", {{"a[*]"}}, {},
       {"0:1", "0:[2,3]", "0:4"}},
      {"WholeArrayOnceAfterItsClose", R"({"a": [1, [2, 3], 4]})", {{"a"}}, {},
       {"0:[1,[2,3],4]"}},
      {"ObjectAfterTheValuesEndingInsideIt", R"({"a": {"b": 1}})", {{"a", "a.b"}}, {},
       // One buffer: grouped by query, so query 0's object comes first even though it
       // completed after query 1's scalar.
       {"0:{\"b\":1}", "1:1"}},
      {"ScalarsOfEveryKind", R"([null, true, false, -1.50, "s\u00e9", 12345678901234567890])",
       {{"[*]"}}, {},
       {"0:null", "0:true", "0:false", "0:-1.50", "0:\"sé\"", "0:12345678901234567890"}},
      {"GroupedByQueryWithinABuffer", two_records, {{"[*].x", "[*].y"}}, {},
       {"0:1", "0:3", "1:2", "1:4"}},
      {"BuffersFollowEachOther", two_records, {{"[*].x", "[*].y"}}, {18},
       {"0:1", "1:2", "0:3", "1:4"}},
      {"OverlappingQueriesEachGetACopy", R"({"a": 7})", {{"a", "*", "a"}}, {},
       {"0:7", "1:7", "2:7"}},
      {"ConcatenatedDocuments", "{\"a\": 1}\n{\"b\": 2}\n{\"a\": 3}\n", {{"a"}}, {9},
       {"0:1", "0:3"}},
      {"LimitCapsEachQuery", R"([1, 2, 3, 4])", {{"[*]", "[2:]"}, false, 2}, {},
       {"0:1", "0:2", "1:3", "1:4"}},
      {"KeyValueMembersOfMatchedObjects", R"({"a": {"k": 1, "m": [2]}})", {{"(a).*"}, true},
       {}, {"0:k=1", "0:m=[2]"}},
      {"KeyValueNothingForAnArray", R"({"a": [1, {"k": 2}]})", {{"(a).*"}, true}, {}, {}},
      {"KeyValueRootMembers", R"({"x": 1, "y": {"z": 2}})", {{"*"}, true}, {},
       {"0:x=1", "0:y={\"z\":2}"}},
      {"KeyValueKeysAreDecoded", R"({"a\u0041": 1, "": 2, "t\"q": 3})", {{"*"}, true}, {},
       {"0:aA=1", "0:=2", "0:t\"q=3"}},
      {"KeyValueKeySplitAcrossBuffers", R"({"longer_key": true})", {{"*"}, true}, {6},
       {"0:longer_key=true"}},
      {"EmptyInput", "", {{"a"}}, {}, {}},
  };
}

// The generator names each test after its case, so a failure shows the case's name instead of an
// index.
INSTANTIATE_TEST_SUITE_P(Examples, Delivery, ::testing::ValuesIn(delivery_cases()),
                         [](const auto& test) { return test.param.name; });

// ---- Buffer at a time ------------------------------------------------------------------------

// 64-byte buffers; the first match lies in the third.
constexpr std::string_view kLateMatch =
    R"({"pad1": "................................................................",)"
    R"("pad2": "................................................................", "a": [1, 2],)"
    R"("pad3": "................................................................"})";

TEST(PullStep, ReadsUntilTheFirstBufferThatQueuesSomething) {
  ReaderLog log;
  auto scan = make_scan({{"a[*]"}}, MemoryReader::with_buffer_size(kLateMatch, 64), &log);
  // The first two buffers complete no match, so this single call keeps reading and returns with
  // the third, the first one to queue a value.
  auto step = scan->step();
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, StepEnd::Queued);
  // The division gives the zero-based index of the buffer in which the array starts, and adding 1
  // turns it into the number of buffers read: index 2 means 3 reads.
  const std::size_t match_buffer = kLateMatch.find("[1, 2]") / 64 + 1;
  EXPECT_EQ(log.buffers_read, match_buffer);
  EXPECT_EQ(take_all_pending(*scan), (std::vector<std::string>{"0:1", "0:2"}));
  EXPECT_TRUE(scan->active());
  EXPECT_EQ(log.closes, 0u);

  // Nothing after the array matches, so this call reads all the remaining buffers and ends with
  // the input, not with a queued value.
  step = scan->step();
  ASSERT_TRUE(step.has_value());
  EXPECT_EQ(*step, StepEnd::EndOfInput);
  EXPECT_FALSE(scan->active());
  // A byte position is reported for scans that stop before the end; a scan that ran to the end has
  // none.
  EXPECT_EQ(scan->bytes_covered(), std::nullopt);
  EXPECT_EQ(log.closes, 0u) << "a scan read to its end does not close its reader";
  EXPECT_EQ(log.released, 1u) << "an ended scan lets its reader go";
  EXPECT_EQ(scan->reader(), nullptr);
}

TEST(PullStep, LimitSettlesInTheBufferOfTheLastValueAndClosesTheReader) {
  ReaderLog log;
  auto scan =
      make_scan({{"a[*]"}, false, 1}, MemoryReader::with_buffer_size(kLateMatch, 64), &log);
  auto step = scan->step();
  ASSERT_TRUE(step.has_value());
  // With a limit of 1 the first element is enough, so the same step both queues the value and
  // settles the scan. The caller must still take pending values after Settled, as is done below.
  EXPECT_EQ(*step, StepEnd::Settled);
  const std::size_t match_buffer = kLateMatch.find("[1, 2]") / 64 + 1;
  EXPECT_EQ(log.buffers_read, match_buffer);
  EXPECT_EQ(log.closes, 1u);
  EXPECT_EQ(log.released, 1u);
  EXPECT_FALSE(scan->active());
  // Coverage counts whole buffers, so it is 3 * 64 = 192 and not the offset at which the limited
  // value ended.
  EXPECT_EQ(scan->bytes_covered(), match_buffer * 64);
  EXPECT_EQ(take_all_pending(*scan), (std::vector<std::string>{"0:1"}));

  // The snapshot can still be taken after the scan has settled and let its reader go. The position
  // passed in is what appears as stopped_at in the record.
  const auto records = scan->snapshot(scan->bytes_covered());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].values_count, 1u);
  EXPECT_EQ(records[0].stopped_at, match_buffer * 64);
}

TEST(PullStep, StoppingEveryQueryEndsTheScanWithoutReadingFurther) {
  ReaderLog log;
  const std::string document = R"([{"x": 1, "y": 2}, {"x": 3, "y": 4}, {"x": 5, "y": 6}])";
  // The cuts fall behind the comma after each of the first two objects, so each buffer holds one
  // complete object.
  auto scan = make_scan({{"[*].x", "[*].y"}}, MemoryReader::with_cuts(document, {18, 36}),
                        &log);
  ASSERT_EQ(scan->step(), StepEnd::Queued);
  EXPECT_EQ(take_all_pending(*scan), (std::vector<std::string>{"0:1", "1:2"}));

  // Stopping one query leaves the other running: the next step yields x = 3 but no 1:4, though y =
  // 4 lies in the same buffer.
  EXPECT_TRUE(scan->stop(1));
  ASSERT_EQ(scan->step(), StepEnd::Queued);
  EXPECT_EQ(take_all_pending(*scan), (std::vector<std::string>{"0:3"}));

  EXPECT_TRUE(scan->stop(0));
  // The valid indexes are 0 and 1, so a stop for query 2 is refused by returning false.
  EXPECT_FALSE(scan->stop(2));
  // With no query left, the step settles without a read: the buffer count stays at 2 and the
  // coverage at 36, the end of the second buffer.
  ASSERT_EQ(scan->step(), StepEnd::Settled);
  EXPECT_EQ(log.buffers_read, 2u);
  EXPECT_EQ(log.closes, 1u);
  EXPECT_EQ(scan->bytes_covered(), 36u);
  EXPECT_FALSE(scan->has_pending());
}

TEST(PullStep, StoppedQueryKeepsWhatWasAlreadyQueued) {
  ReaderLog log;
  // Two equal queries show the difference a stop makes. The first buffer is "[1, ", so the value 1
  // is queued for both before query 0 is stopped.
  auto scan = make_scan({{"[*]", "[*]"}}, MemoryReader::with_cuts("[1, 2, 3]", {4}), &log);
  ASSERT_EQ(scan->step(), StepEnd::Queued);
  scan->stop(0);
  // 0:1 was queued before the stop and is still handed out, while 2 and 3 come from the second
  // buffer and reach query 1 alone.
  EXPECT_EQ(drain(*scan), (std::vector<std::string>{"0:1", "1:1", "1:2", "1:3"}));
}

TEST(PullStep, EndingEarlyClosesTheReaderOnceAndKeepsPendingValues) {
  ReaderLog log;
  auto scan = make_scan({{"a[*]"}}, MemoryReader::with_buffer_size(kLateMatch, 64), &log);
  ASSERT_EQ(scan->step(), StepEnd::Queued);
  scan->end_early();
  // Repeated on purpose: the second call must change nothing, and the close count of 1 below shows
  // that it did not reach the reader again.
  scan->end_early();
  EXPECT_EQ(log.closes, 1u);
  EXPECT_EQ(log.released, 1u);
  EXPECT_FALSE(scan->active());
  EXPECT_EQ(scan->bytes_covered(), scan->bytes_scanned());
  // Multiplying by 64 works because the scan ended on a full buffer, before the last one, which
  // may be shorter.
  EXPECT_EQ(*scan->bytes_covered(), log.buffers_read * 64);
  EXPECT_EQ(take_all_pending(*scan), (std::vector<std::string>{"0:1", "0:2"}));
  scan.reset();
  EXPECT_EQ(log.closes, 1u) << "an exhausted scan does not close its reader again";
}

TEST(PullStep, DroppingAnActiveScanClosesItsReaderWithoutReading) {
  ReaderLog log;
  auto scan = make_scan({{"a[*]"}}, MemoryReader::with_buffer_size(kLateMatch, 64), &log);
  ASSERT_EQ(scan->step(), StepEnd::Queued);
  // Noted before the scan is destroyed, to show that the destructor closes the reader without
  // draining the rest of the source.
  const std::size_t read = log.buffers_read;
  scan.reset();
  EXPECT_EQ(log.closes, 1u);
  EXPECT_EQ(log.released, 1u);
  EXPECT_EQ(log.buffers_read, read);
}

// ---- Failures --------------------------------------------------------------------------------

TEST(PullStep, TruncatedInputFailsAfterTheValuesBeforeIt) {
  ReaderLog log;
  auto scan = make_scan({{"[*]"}}, MemoryReader::with_cuts("[1, [2], 3", {}), &log);
  // The first step queues 1 and [2] but not 3: its digits reach the end of the buffer, so more
  // could follow in the next one.
  ASSERT_EQ(scan->step(), StepEnd::Queued);
  EXPECT_EQ(take_all_pending(*scan), (std::vector<std::string>{"0:1", "0:[2]"}));
  // This read finds the end of the input. That completes the number 3, and then the still open
  // array makes the step fail.
  auto step = scan->step();
  ASSERT_FALSE(step.has_value());
  const auto& failure = std::get<ScanFailure>(step.error());
  EXPECT_TRUE(failure.incomplete());
  EXPECT_EQ(failure.error.message(), "input ended with 1 container still open");
  // The input is 10 bytes long, so the position is one past the last byte.
  EXPECT_EQ(failure.error.position, 10u);
  EXPECT_EQ(failure.snippet, "");
  // The number pending at the end of input was still delivered.
  EXPECT_EQ(take_all_pending(*scan), (std::vector<std::string>{"0:3"}));
  EXPECT_FALSE(scan->active());
  // The reader had already reported its end, so there was nothing left to close, unlike in the
  // corrupt case below, where the scan breaks off early.
  EXPECT_EQ(log.closes, 0u);
}

TEST(PullStep, CorruptInputFailsWithTheSnippetAfterTheValuesBeforeIt) {
  ReaderLog log;
  // Byte 5 closes the array and byte 6 is the bracket without a partner. The [3] behind it is not
  // scanned for values, so the queue holds just 1 and 2.
  auto scan = make_scan({{"[*]"}}, MemoryReader::with_cuts("[1, 2]] [3]", {}), &log);
  auto step = scan->step();
  // Everything is in one buffer, so the values and the failure come out of the same step: an error
  // result does not mean that the queue is empty.
  ASSERT_FALSE(step.has_value());
  const auto& failure = std::get<ScanFailure>(step.error());
  EXPECT_FALSE(failure.incomplete());
  EXPECT_EQ(failure.error.position, 6u);
  EXPECT_EQ(failure.snippet, "[1, 2]] [3]");
  EXPECT_EQ(take_all_pending(*scan), (std::vector<std::string>{"0:1", "0:2"}));
  EXPECT_FALSE(scan->active());
  EXPECT_EQ(log.closes, 1u) << "input left unread: the reader is closed";
  EXPECT_EQ(log.released, 1u);
  // The counters survive the failure, so the two values before the bad byte are still on record.
  const auto records = scan->snapshot(std::nullopt);
  EXPECT_EQ(records[0].values_count, 2u);
}

TEST(PullStep, ReaderFailureEndsTheScan) {
  // The first buffer is "[1,", and its comma completes the number 1. Read 1, the second one, then
  // fails, so one value comes out ahead of the error.
  MemoryReader reader = MemoryReader::with_cuts("[1, 2, 3]", {3});
  reader.fail_at(1, IoError{IoError::Kind::Os, "disk on fire"});
  ReaderLog log;
  auto scan = make_scan({{"[*]"}}, std::move(reader), &log);
  EXPECT_EQ(drain(*scan), (std::vector<std::string>{"0:1", "io error: disk on fire"}));
  EXPECT_FALSE(scan->active());
  EXPECT_EQ(log.closes, 1u);
  EXPECT_EQ(log.released, 0u) << "a failed reader stays for questions about its failure";
  EXPECT_NE(scan->reader(), nullptr);
  // The failed scan still owns its reader. Destroying it releases the reader but does not close it
  // again.
  scan.reset();
  EXPECT_EQ(log.closes, 1u);
  EXPECT_EQ(log.released, 1u);
}

TEST(PullStep, RunningOutOfMemoryEndsTheScan) {
  MemoryReader reader = MemoryReader::with_cuts("[1, 2, 3]", {3});
  reader.run_out_of_memory_at(1);
  ReaderLog log;
  auto scan = make_scan({{"[*]"}}, std::move(reader), &log);
  // Steps by hand because drain() does not handle the OutOfMemory alternative.
  auto first = scan->step();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(take_all_pending(*scan), std::vector<std::string>{"0:1"});
  // The memory failure is returned as the step's error, not thrown to the caller, and like a read
  // error it ends the scan and closes the reader.
  auto second = scan->step();
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<OutOfMemory>(second.error()));
  EXPECT_FALSE(scan->active());
  EXPECT_EQ(log.closes, 1u);
}

// ---- Accumulators ----------------------------------------------------------------------------

TEST(ItemsAccumulators, TheImplicitStreamComesFirstAndGivenOnesOfItsKindAreDropped) {
  ReaderLog log;
  ScanRequest request{{"[*]"}};
  // The given Values entry is of the same kind as the implicit stream. If it were kept as well,
  // each value would be delivered twice. ValuesUnique also asks to deliver, yet the expected
  // output holds each element once.
  request.given = {{AccumulatorKind::Values, /*delivers=*/true, false},
                   {AccumulatorKind::Count, false, false},
                   {AccumulatorKind::Sum, false, false},
                   {AccumulatorKind::ValuesUnique, /*delivers=*/true, false}};
  auto scan = make_scan(request, MemoryReader::with_cuts(R"([1, "2", 1, "x"])", {}), &log);
  // A second delivering stream would show up as duplicates here.
  EXPECT_EQ(drain(*scan), (std::vector<std::string>{"0:1", "0:\"2\"", "0:1", "0:\"x\""}));
  const auto records = scan->snapshot(std::nullopt);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].values_count, 4u);
  EXPECT_EQ(records[0].count, 4u);
  // The string "2" is counted as a number, so the sum is 1 + 2 + 1 = 4. "x" cannot be, which makes
  // it the one skipped value.
  EXPECT_EQ(records[0].sum, 4.0);
  EXPECT_EQ(records[0].agg_skipped, 1u);
  // The distinct values are 1, "2" and "x"; the second 1 is a repeat.
  EXPECT_EQ(records[0].values_unique_count, 3u);
  EXPECT_EQ(records[0].stopped_at, std::nullopt);
}

TEST(ItemsAccumulators, KeyValueModeCountsEveryMember) {
  ReaderLog log;
  ScanRequest request{{"(a).*"}, true};
  // The count goes by members, not by matched objects: a matches once but holds k and m, so both
  // counters below reach 2.
  request.given = {{AccumulatorKind::Count, false, false}};
  auto scan = make_scan(request, MemoryReader::with_cuts(R"({"a": {"k": 1, "m": 2}})", {}),
                        &log);
  EXPECT_EQ(drain(*scan), (std::vector<std::string>{"0:k=1", "0:m=2"}));
  const auto records = scan->snapshot(std::nullopt);
  EXPECT_EQ(records[0].values_count, 2u);
  EXPECT_EQ(records[0].count, 2u);
}

TEST(ItemsAccumulators, QueriesPastSixtyFourKeepTheirIndexAndOrder) {
  std::vector<std::string> queries;
  // The 70 queries cycle through [0], [1] and [2], so each element is matched by more than twenty
  // queries.
  for (int i = 0; i < 70; ++i) queries.push_back(fmt::format("[{}]", i % 3));
  ReaderLog log;
  auto scan = make_scan({queries}, MemoryReader::with_cuts("[10, 11, 12]", {}), &log);
  std::vector<std::string> expected;
  // Values are expected by numeric query index and not by their place in the document: query 1
  // delivers 11 before query 3 delivers 10. The last one, query 69, selects element 0 and gives
  // "69:10".
  for (int i = 0; i < 70; ++i) {
    std::string text = std::to_string(i);
    text += ':';
    text += std::to_string(10 + i % 3);
    expected.push_back(std::move(text));
  }
  EXPECT_EQ(drain(*scan), expected);
  EXPECT_EQ(scan->query_count(), 70u);
  EXPECT_FALSE(scan->active());
  EXPECT_EQ(scan->snapshot(std::nullopt).size(), 70u);
}

// ---- Real documents --------------------------------------------------------------------------

std::string read_corpus(const std::string& name) {
  return testing::read_file(testing::data_path("corpus/" + name));
}

// Buffer boundaries may fall anywhere: the values of a single query come out the same however
// the source is cut, in either mode.
TEST(ItemsOnCorpus, SameValuesHoweverTheSourceIsCut) {
  // Each case has a single query on purpose. With several, the order would depend on the cuts,
  // because values are grouped by query within each buffer.
  const struct {
    const char* file;
    const char* query;
    bool key_value_mode;
  } cases[] = {
      {"twitter.json", "statuses[*].user.screen_name", false},
      {"twitter.json", "(statuses[*].entities)", false},
      {"citm_catalog.json", "(events).*", true},
      {"github_events.json", "[*].repo", false},
      {"github_events.json", "[*].payload", true},
      {"canada.json", "features[*].geometry.coordinates[*][0:3]", false},
      {"amazon_cellphones.ndjson", "[1:3]", false},
  };
  for (const auto& c : cases) {
    const std::string document = read_corpus(c.file);
    ASSERT_FALSE(document.empty()) << c.file;
    std::vector<std::string> reference;
    // The first size puts the whole document into one buffer, so the reference comes from an uncut
    // source. 997 is a prime, which keeps its boundaries out of step with those of the 4096-byte
    // buffers.
    for (const std::size_t buffer_size : {document.size(), std::size_t{4096}, std::size_t{997}}) {
      for (const RunMode mode : {RunMode::Batched, RunMode::Pipelined}) {
        ReaderLog log;
        ScanRequest request{{c.query}, c.key_value_mode};
        request.mode = mode;
        auto scan = make_scan(request, MemoryReader::with_buffer_size(document, buffer_size),
                              &log);
        const std::vector<std::string> values = drain(*scan);
        // The first run, batched and uncut, sets the reference and the later ones are compared
        // with it. The size check makes sure that a query matching nothing does not pass by
        // comparing empty lists.
        if (reference.empty()) {
          reference = values;
          EXPECT_GT(reference.size(), 10u) << c.file << " " << c.query;
        } else {
          EXPECT_EQ(values, reference) << c.file << " " << c.query << " cut " << buffer_size;
        }
      }
    }
  }
}

}  // namespace
}  // namespace jolvan
