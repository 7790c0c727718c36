// The single-source loop with a fake host: when it hands control back, what it reports, how
// progress callbacks, signals and settled queries end a run, and how failures come out.
#include "run/run_loop.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "source/reader_factory.h"
#include "support/scan_harness.h"

namespace jolvan {
namespace {

using testing::LoggedMatch;
using testing::ScanSetup;

// Logs every call; fails or stops on the calls it is told to.
class FakeHost final : public RunHost {
 public:
  // The two lock calls must alternate, beginning with a release, because locked_ starts out true.
  // The expectations are non-fatal, so a call out of turn is recorded as a failure while the log
  // goes on filling.
  void release_lock() override {
    EXPECT_TRUE(locked_) << "released twice";
    locked_ = false;
    log.push_back("release");
  }
  void acquire_lock() override {
    EXPECT_FALSE(locked_) << "acquired twice";
    locked_ = true;
    log.push_back("acquire");
  }
  // The call is logged and counted before it can fail, so an interrupted check still shows up in
  // log and in signal_checks.
  std::expected<void, HostError> check_signals() override {
    EXPECT_TRUE(locked_);
    log.push_back("signals");
    if (++signal_checks == interrupt_at_check) return std::unexpected(HostError{"interrupted"});
    return {};
  }
  // A result of true asks the loop to stop, false lets it go on, and an error ends the run. The
  // raising call is tested first, so it wins if both settings name the same call.
  std::expected<bool, HostError> report_progress(std::uint64_t bytes_scanned) override {
    EXPECT_TRUE(locked_);
    log.push_back("progress " + std::to_string(bytes_scanned));
    ++progress_calls;
    if (progress_calls == raise_at_progress) return std::unexpected(HostError{"callback raised"});
    return progress_calls == stop_at_progress;
  }
  // Delivery can fail in two ways: by a returned HostError or by a thrown std::bad_alloc. The
  // tests below expect the first to come out of the loop as that HostError and the second as
  // OutOfMemory.
  std::expected<void, HostError> deliver_values() override {
    EXPECT_TRUE(locked_);
    log.push_back("deliver");
    if (fail_delivery) return std::unexpected(HostError{"extend failed"});
    if (run_out_of_memory_delivering) throw std::bad_alloc();
    return {};
  }

  bool locked() const { return locked_; }

  std::vector<std::string> log;
  int signal_checks = 0;
  int progress_calls = 0;
  // Calls are numbered from 1, since the counters are incremented before they are compared. The
  // default of -1 therefore matches no call.
  int interrupt_at_check = -1;
  int stop_at_progress = -1;
  int raise_at_progress = -1;
  bool fail_delivery = false;
  bool run_out_of_memory_delivering = false;

 private:
  bool locked_ = true;
};

// NDJSON records of exactly 100 bytes each, "a" counting up.
std::string records(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = "{\"a\":" + std::to_string(i) + ",\"pad\":\"";
    // The 3 leaves room for the quote, brace and newline added next. Record 0 has a 14-byte
    // prefix, so it gets 83 x's: 14 + 83 + 3 = 100. A prefix longer than 97 bytes would make the
    // unsigned subtraction wrap. The fixed size is what lets the tests turn byte offsets into
    // record counts.
    line += std::string(100 - line.size() - 3, 'x');
    line += "\"}\n";
    out += line;
  }
  return out;
}

// Builds an engine, runs it to its end in the constructor and keeps the outcome for inspection.
// The drivers write through the address of matches, so the object has to stay where it was
// constructed. Because matches is declared before engine, it is also destroyed after it. The
// reader and the host belong to the test, which can examine them afterwards.
struct LoopRun {
  std::vector<LoggedMatch> matches;
  std::unique_ptr<Engine> engine;
  std::expected<RunSummary, RunFailure> result = RunSummary{};

  LoopRun(const ScanSetup& setup, SourceReader& reader, FakeHost& host, RunLoopOptions options) {
    engine = std::make_unique<Engine>(testing::make_drivers(setup, &matches),
                                      EngineOptions{setup.mode, setup.kernel, setup.hooks});
    result = run_single_source(*engine, reader, host, options);
  }
};

ScanSetup query_a() {
  ScanSetup setup;
  setup.queries = {"a"};
  return setup;
}

// Ten buffers of 700,000 bytes are scanned. The interval is checked only between buffers, so
// control comes back after buffers 3, 6 and 9, each time past a multiple of 2,100,000 rather than
// at 2,000,000. Buffer 10 ends the input: its matches are delivered, but no signal check or
// progress call follows.
TEST(RunLoop, ReturnsToTheHostOncePerIntervalAndNeverMidBuffer) {
  const std::string document = records(70'000);  // 7,000,000 bytes
  MemoryReader reader = MemoryReader::with_buffer_size(document, 700'000);
  FakeHost host;
  const LoopRun run(query_a(), reader, host, {.progress_interval = 2'000'000,
                                          .has_progress_callback = true});
  // The streamed part is evaluated only when the assertion fails, which is the only time error()
  // may be called.
  ASSERT_TRUE(run.result) << run.result.error().index();
  EXPECT_EQ(run.result->end, RunEnd::EndOfInput);
  EXPECT_EQ(run.result->bytes_covered, std::nullopt);
  EXPECT_EQ(run.result->bytes_scanned, 7'000'000u);
  // 3 buffers (2.1 MB) reach the interval; the count starts again after each return.
  const std::vector<std::string> expected = {
      "release", "acquire", "deliver", "signals", "progress 2100000",
      "release", "acquire", "deliver", "signals", "progress 4200000",
      "release", "acquire", "deliver", "signals", "progress 6300000",
      "release", "acquire", "deliver",
  };
  EXPECT_EQ(host.log, expected);
  EXPECT_EQ(run.matches.size(), 70'000u);
  // A run that reads to the end of its input leaves the reader unclosed; the tests that end a run
  // early expect exactly one close.
  EXPECT_EQ(reader.close_calls(), 0u);
}

// The first two buffers are full and each triggers a return with a signal check. The third holds
// the remaining 902,848 bytes and ends the input, so only a delivery follows it.
TEST(RunLoop, WithoutACallbackOnlySignalsAreCheckedEveryMebibyte) {
  const std::string document = records(30'000);  // 3,000,000 bytes
  MemoryReader reader = MemoryReader::with_buffer_size(document, 1'048'576);
  FakeHost host;
  const LoopRun run(query_a(), reader, host, {});
  ASSERT_TRUE(run.result);
  const std::vector<std::string> expected = {
      "release", "acquire", "deliver", "signals", "release", "acquire", "deliver",
      "signals", "release", "acquire", "deliver",
  };
  EXPECT_EQ(host.log, expected);
  EXPECT_EQ(host.progress_calls, 0);
}

// The interval equals the buffer size, so the first progress call comes after one buffer of the
// 5,000,000 bytes. Stopping there counts as a successful run, with bytes_covered set to tell how
// far it got; for a run that reaches the end of the input it stays empty.
TEST(RunLoop, ATruthyProgressResultStopsTheRunAndClosesTheReader) {
  const std::string document = records(50'000);
  MemoryReader reader = MemoryReader::with_buffer_size(document, 1'048'576);
  FakeHost host;
  host.stop_at_progress = 1;
  const LoopRun run(query_a(), reader, host, {.progress_interval = 1'048'576,
                                          .has_progress_callback = true});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->end, RunEnd::StoppedByProgress);
  EXPECT_EQ(run.result->bytes_covered, 1'048'576u);
  EXPECT_EQ(run.result->bytes_scanned, 1'048'576u);
  EXPECT_EQ(reader.close_calls(), 1u);
  EXPECT_EQ(reader.buffers_handed_out(), 1u);
  EXPECT_TRUE(run.engine->stopped_early());
}

// The second buffer both reaches the interval and finishes the input, so the progress callback
// asks for a stop when nothing is left to scan. The loop must already know that this buffer was
// the last: a third call to the reader would break the expected count of 2.
TEST(RunLoop, AStopAskedForAfterTheLastBufferLeavesACompleteRun) {
  const std::string document = records(20'000);  // 2,000,000 bytes in two buffers
  MemoryReader reader = MemoryReader::with_buffer_size(document, 1'000'000);
  FakeHost host;
  host.stop_at_progress = 1;
  const LoopRun run(query_a(), reader, host, {.progress_interval = 2'000'000,
                                          .has_progress_callback = true});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->end, RunEnd::EndOfInput);
  EXPECT_EQ(run.result->bytes_covered, std::nullopt);
  EXPECT_EQ(run.result->bytes_scanned, 2'000'000u);
  EXPECT_EQ(reader.close_calls(), 0u);
  EXPECT_EQ(reader.calls(), 2u) << "nothing is read to find out";
  EXPECT_FALSE(run.engine->stopped_early());
  EXPECT_EQ(run.matches.size(), 20'000u);
}

// Runs out of memory at its `failing_match`-th match, as a growing accumulator would.
class ExhaustedSink final : public MatchSink {
 public:
  // Matches are counted from 1, so a failing_match of 0 gives a sink that accepts everything.
  explicit ExhaustedSink(std::size_t failing_match) : failing_match_(failing_match) {}
  bool accept(MatchEvent&) override {
    if (++matches_ == failing_match_) throw std::bad_alloc();
    return true;
  }

 private:
  std::size_t failing_match_;
  std::size_t matches_ = 0;
};

// Memory runs out at a different stage in each case, and each has to come back as an OutOfMemory
// result instead of an escaping exception. The lock must be held again at the end, but not
// acquired a second time if the failure came while it was already held, since FakeHost would
// report that.
TEST(RunLoop, RunningOutOfMemoryEndsTheRunWithTheLockHeld) {
  const std::string document = records(50'000);  // 5,000,000 bytes
  struct Case {
    std::string name;
    RunMode mode;
    std::optional<std::size_t> failing_read;
    std::optional<std::size_t> failing_match;
    bool failing_delivery;
  };
  const Case cases[] = {
      {"reading", RunMode::Batched, 2, std::nullopt, false},
      {"scanning", RunMode::Batched, std::nullopt, 30'000, false},
      // The walk fails while the stage-1 thread is classifying the same buffer.
      {"scanning with a stage-1 thread", RunMode::Pipelined, std::nullopt, 100, false},
      {"delivering, with the lock held", RunMode::Batched, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryReader reader = MemoryReader::with_buffer_size(document, buffer_size(c.mode));
    if (c.failing_read) reader.run_out_of_memory_at(*c.failing_read);
    auto automata = compile_queries(std::vector<std::string>{"a"});
    ASSERT_TRUE(automata.has_value());
    DriverSetup setup;
    // The sink is plugged into a driver by hand, because LoopRun builds drivers that log their
    // matches. Cases without a failing match pass 0, which never throws.
    setup.sink = std::make_unique<ExhaustedSink>(c.failing_match.value_or(0));
    auto driver = Driver::create(
        std::make_shared<const QueryAutomaton>(std::move(automata->front())), std::move(setup));
    ASSERT_TRUE(driver.has_value());
    std::vector<Driver> drivers;
    drivers.push_back(std::move(*driver));
    Engine engine(std::move(drivers), EngineOptions{c.mode, nullptr, {}});
    FakeHost host;
    host.run_out_of_memory_delivering = c.failing_delivery;

    const auto result = run_single_source(engine, reader, host, {});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(std::holds_alternative<OutOfMemory>(result.error()));
    EXPECT_TRUE(host.locked());
  }
}

// With one buffer per interval, buffers_read shows at which return the run ended. In the first
// case, check 1 passes after buffer 1 and check 2 fails after buffer 2. Unlike a requested stop, a
// host error leaves the reader unclosed.
TEST(RunLoop, HostFailuresEndTheRunWithTheirError) {
  struct Case {
    std::string name;
    int interrupt_at_check;
    int raise_at_progress;
    bool fail_delivery;
    std::string message;
    std::size_t buffers_read;
  };
  const Case cases[] = {
      {"interrupt at the second check", 2, -1, false, "interrupted", 2},
      {"progress callback raises", -1, 1, false, "callback raised", 1},
      {"delivery fails", -1, -1, true, "extend failed", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string document = records(50'000);
    MemoryReader reader = MemoryReader::with_buffer_size(document, 1'048'576);
    FakeHost host;
    host.interrupt_at_check = c.interrupt_at_check;
    host.raise_at_progress = c.raise_at_progress;
    host.fail_delivery = c.fail_delivery;
    const LoopRun run(query_a(), reader, host, {.progress_interval = 1'048'576,
                                            .has_progress_callback = true});
    ASSERT_FALSE(run.result);
    ASSERT_TRUE(std::holds_alternative<HostError>(run.result.error()));
    EXPECT_EQ(std::get<HostError>(run.result.error()).message, c.message);
    EXPECT_EQ(reader.buffers_handed_out(), c.buffers_read);
    EXPECT_EQ(reader.close_calls(), 0u);
  }
}

// The query settles on the first record, yet the rest of that buffer still counts as covered. No
// second buffer may be taken in either mode, including the pipelined one with its extra thread.
// The log holds a single delivery and no signal check, so a settled run ends without another
// round.
TEST(RunLoop, SettledRunsStopAfterTheBufferOfTheLastNeededMatch) {
  // A limit of 1 is reached in the first buffer of a 10 MiB source.
  const std::string document = records(104'858);
  // 104,858 records make 10,485,800 bytes, just over the 10,485,760 of 10 MiB; one record fewer
  // would fall short.
  ASSERT_GT(document.size(), 10u * 1'048'576);
  for (const RunMode mode : {RunMode::Batched, RunMode::Pipelined}) {
    SCOPED_TRACE(mode == RunMode::Batched ? "batched" : "pipelined");
    ScanSetup setup = query_a();
    setup.limits = {1};
    setup.mode = mode;
    MemoryReader reader = MemoryReader::with_buffer_size(document, buffer_size(mode));
    FakeHost host;
    const LoopRun run(setup, reader, host, {});
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->end, RunEnd::Settled);
    EXPECT_EQ(run.result->bytes_covered, buffer_size(mode));
    EXPECT_EQ(reader.buffers_handed_out(), 1u);
    EXPECT_EQ(reader.close_calls(), 1u);
    EXPECT_EQ(run.matches, std::vector<LoggedMatch>{testing::atom("0")});
    EXPECT_EQ(host.log, (std::vector<std::string>{"release", "acquire", "deliver"}));
  }
}

TEST(RunLoop, AByteLimitStopsAfterTheBufferThatReachesItAndDropsWhatIsStillOpen) {
  // One array of records never closed within the limit: stopping is not an error.
  const std::string document = "[" + records(30'000);
  struct Case {
    std::uint64_t limit;
    std::size_t buffers;
  };
  // The limit is compared after each whole buffer, so the scan rounds up to a buffer boundary. A
  // limit of 0 still takes one buffer, 1,000,000 is met exactly by the first, and 1,000,001 needs
  // a second, giving 2,000,000 bytes scanned.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{1'000'000, 1}, Case{1'000'001, 2}}) {
    SCOPED_TRACE(c.limit);
    MemoryReader reader = MemoryReader::with_buffer_size(document, 1'000'000);
    FakeHost host;
    const LoopRun run(query_a(), reader, host, {.byte_limit = c.limit});
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.result->end, RunEnd::ByteLimit);
    EXPECT_EQ(run.result->bytes_scanned, c.buffers * 1'000'000);
    EXPECT_EQ(run.result->bytes_covered, c.buffers * 1'000'000);
    EXPECT_EQ(reader.buffers_handed_out(), c.buffers);
    EXPECT_EQ(reader.close_calls(), 1u);
  }
}

// The source has 10,000 bytes, so the limit is never reached and the run counts as complete, with
// no close.
TEST(RunLoop, AByteLimitPastTheEndReadsEverything) {
  const std::string document = records(100);
  MemoryReader reader = MemoryReader::with_buffer_size(document, 4096);
  FakeHost host;
  const LoopRun run(query_a(), reader, host, {.byte_limit = 1'000'000});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->end, RunEnd::EndOfInput);
  EXPECT_EQ(run.result->bytes_scanned, document.size());
  EXPECT_EQ(reader.close_calls(), 0u);
}

// Thirty matches are three 1000-byte buffers of ten records each, so fail_at(3) lets three buffers
// through before the error. The matches found by then are delivered first, and only afterwards
// does the run report the failure.
TEST(RunLoop, ReadErrorsFailTheRunAfterDeliveringWhatWasQueued) {
  const std::string document = records(100);
  MemoryReader reader = MemoryReader::with_buffer_size(document, 1000);
  reader.fail_at(3, IoError{IoError::Kind::Decode, "corrupt deflate stream"});
  FakeHost host;
  const LoopRun run(query_a(), reader, host, {});
  ASSERT_FALSE(run.result);
  ASSERT_TRUE(std::holds_alternative<IoError>(run.result.error()));
  EXPECT_EQ(std::get<IoError>(run.result.error()).message, "corrupt deflate stream");
  EXPECT_EQ(run.matches.size(), 30u);
  EXPECT_EQ(host.log, (std::vector<std::string>{"release", "acquire", "deliver"}));
}

// Positions are offsets into the whole source, not into the current buffer. For malformed input
// the snippet comes from the buffer holding the error; for input that merely ends too soon,
// incomplete() is true, the position is the source length and the snippet is empty.
TEST(RunLoop, StructuralErrorsCarryTheirPositionAndSnippet) {
  struct Case {
    std::string document;
    std::size_t buffer;
    bool incomplete;
    std::string message;
    std::uint64_t position;
    std::string snippet;
  };
  const std::string prefix = records(3);  // 300 bytes
  // In the first case the bracket is at 300 and the x at 304, inside the buffer that starts at
  // 256. In the last, the s's fill offsets 2 to 101, so the buffer starting at 64 holds 38 of
  // them, and the stray string opens at 105.
  const Case cases[] = {
      {prefix + "[1, x]", 256, false,
       "expected a structural byte in the index, found 'x' (0x78)", 304,
       prefix.substr(256) + "[1, x]"},  // the whole second buffer
      {"{\"a\": [1, 2", 4, true, "input ended with 2 containers still open", 11, ""},
      {"{\"a\": \"x", 3, true, "input ended while a string was still open", 8, ""},
      {"[\"" + std::string(100, 's') + "\"] \"top\"", 64, false, "string outside any container",
       105, std::string(38, 's') + "\"] \"top\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    MemoryReader reader = MemoryReader::with_buffer_size(c.document, c.buffer);
    FakeHost host;
    const LoopRun run(query_a(), reader, host, {});
    ASSERT_FALSE(run.result);
    ASSERT_TRUE(std::holds_alternative<ScanFailure>(run.result.error()));
    const ScanFailure& failure = std::get<ScanFailure>(run.result.error());
    EXPECT_EQ(failure.incomplete(), c.incomplete);
    EXPECT_EQ(failure.error.message(), c.message);
    EXPECT_EQ(failure.error.position, c.position);
    EXPECT_EQ(failure.snippet, c.snippet);
  }
}

// Even with nothing to scan, the lock is released and taken back once and a delivery is made, so
// the host sees the same closing sequence as for any complete run.
TEST(RunLoop, AnEmptySourceEndsAtOnce) {
  MemoryReader reader = MemoryReader::with_cuts("", {});
  FakeHost host;
  const LoopRun run(query_a(), reader, host, {});
  ASSERT_TRUE(run.result);
  EXPECT_EQ(run.result->end, RunEnd::EndOfInput);
  EXPECT_EQ(run.result->bytes_scanned, 0u);
  EXPECT_TRUE(run.matches.empty());
  EXPECT_EQ(host.log, (std::vector<std::string>{"release", "acquire", "deliver"}));
}

// The document is 54 bytes long, so no full 64-byte block ever forms and both matches must come
// from the handling of the remainder.
TEST(RunLoop, ASourceShorterThanABlockScansThroughTheTailAlone) {
  const std::string document = R"({"a": [1, {"b": "sixty-three bytes in all"}], "c": 2} )";
  ASSERT_LT(document.size(), 64u);
  for (const RunMode mode : {RunMode::Batched, RunMode::Pipelined}) {
    ScanSetup setup;
    setup.queries = {"a[1].b", "c"};
    setup.mode = mode;
    MemoryReader reader = MemoryReader::with_cuts(document, {});
    FakeHost host;
    const LoopRun run(setup, reader, host, {});
    ASSERT_TRUE(run.result);
    const std::vector<LoggedMatch> expected = {testing::str("sixty-three bytes in all", 1),
                                               testing::atom("2", 2)};
    EXPECT_EQ(run.matches, expected);
  }
}

// A plain file under the temporary directory, removed when dropped.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& bytes) {
    // mkstemp replaces the six X's in place, so it needs a writable string, and pattern holds the
    // real name afterwards. The descriptor is closed because the bytes are written by path; the
    // temporary stream is destroyed at the end of its statement, which flushes them before the
    // constructor returns.
    std::string pattern = ::testing::TempDir() + "jolvan-run-XXXXXX";
    const int fd = mkstemp(pattern.data());
    EXPECT_GE(fd, 0);
    close(fd);
    path_ = pattern;
    std::ofstream(path_, std::ios::binary) << bytes;
  }
  ~TemporaryFile() { unlink(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Lends what a file reader lends, and cuts the file at `cut` right after lending the buffer
// that holds that offset, before the scan reads it.
class CuttingReader final : public SourceReader {
 public:
  CuttingReader(std::unique_ptr<SourceReader> reader, std::string path, std::uint64_t cut)
      : reader_(std::move(reader)), path_(std::move(path)), cut_(cut) {}
  std::expected<std::span<const std::uint8_t>, IoError> next() override {
    auto buffer = reader_->next();
    if (buffer) lent_ += buffer->size();
    // The comparison is strict because lent_ equal to cut_ means every byte lent so far lies
    // before the cut. Once lent_ exceeds it, the current buffer holds offset cut_, and the file is
    // truncated before that buffer is returned. cut_done_ keeps later calls from truncating again.
    if (buffer && !cut_done_ && lent_ > cut_) {
      EXPECT_EQ(truncate(path_.c_str(), static_cast<off_t>(cut_)), 0);
      cut_done_ = true;
    }
    return buffer;
  }
  // Forwarded so that the wrapped reader, which lent the bytes, answers whether they are gone.
  std::optional<IoError> lost_lent_bytes() override { return reader_->lost_lent_bytes(); }

 private:
  std::unique_ptr<SourceReader> reader_;
  std::string path_;
  std::uint64_t cut_;
  std::uint64_t lent_ = 0;
  bool cut_done_ = false;
};

// A plain file cut while a buffer of it is scanned: the buffer reads zeros past the cut, which
// a scan would take for corrupt input; the run fails with the cut instead, in either mode.
TEST(RunLoop, AFileCutWhileABufferIsScannedFailsWithTheCut) {
  const std::string document = records(30'000);  // 3 MB
  for (const RunMode mode : {RunMode::Batched, RunMode::Pipelined}) {
    // The first cut falls on a record boundary, at the start of record 11,000; the second falls 50
    // bytes into record 25,000.
    for (const std::uint64_t cut : {std::uint64_t{1'100'000}, std::uint64_t{2'500'050}}) {
      SCOPED_TRACE(cut);
      // Each round needs a fresh file, since the previous one was truncated. It is declared before
      // the readers, so it is removed only after they are destroyed.
      const TemporaryFile file(document);
      auto opened = open_file_reader(file.path(), Compression::Unspecified, false,
                                     buffer_size(RunMode::Batched));
      ASSERT_TRUE(opened.has_value());
      CuttingReader reader(std::move(*opened), file.path(), cut);
      ScanSetup setup = query_a();
      setup.mode = mode;
      FakeHost host;
      const LoopRun run(setup, reader, host, {});
      ASSERT_FALSE(run.result);
      ASSERT_TRUE(std::holds_alternative<IoError>(run.result.error()));
      EXPECT_EQ(std::get<IoError>(run.result.error()).message,
                "the file became shorter while it was read");
    }
  }
}

}  // namespace
}  // namespace jolvan
