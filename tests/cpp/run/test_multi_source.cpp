// Runs over several sources on worker threads, driven by a fake host: the worker count,
// results in source order equal to scanning each source alone, failures that stay with their
// source, values batches in order per source, progress requests and their answers, and aborts
// that stop every worker at its next buffer. Also the channels between workers and caller.
#include "run/multi_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/scan_harness.h"
#include "support/memory_reader.h"

namespace jolvan {
namespace {

using namespace std::chrono_literals;

// ---- Fixtures ---------------------------------------------------------------------------------

constexpr AccumulatorSpec kCount{AccumulatorKind::Count, false, false};
constexpr AccumulatorSpec kTypes{AccumulatorKind::Types, false, false};
constexpr AccumulatorSpec kSum{AccumulatorKind::Sum, false, false};
constexpr AccumulatorSpec kMin{AccumulatorKind::Min, false, false};
constexpr AccumulatorSpec kMax{AccumulatorKind::Max, false, false};
constexpr AccumulatorSpec kCountUnique{AccumulatorKind::CountUnique, false, false};
// The second field is set on the two specs whose matched values travel to the host in batches. A
// plan without either of them must cause no deliveries, which the corpus test checks.
constexpr AccumulatorSpec kStreamValues{AccumulatorKind::Values, true, false};
constexpr AccumulatorSpec kStreamUnique{AccumulatorKind::ValuesUnique, true, false};

// One query text with the accumulators that run on its matches. The position in the list given to
// make_plan is also the index of the query's record in each result: records[1] belongs to the
// second query.
struct QuerySpec {
  std::string text;
  std::vector<AccumulatorSpec> accumulators;
};

// Compiles all texts in one call, so one bad query leaves the plan with accumulators but no
// automata. The check is an EXPECT because gtest's ASSERT macros need a function that returns
// void; the early return keeps the empty expected from being dereferenced.
ScanPlan make_plan(const std::vector<QuerySpec>& queries, RunMode mode = RunMode::Batched) {
  ScanPlan plan;
  plan.mode = mode;
  std::vector<std::string> texts;
  for (const QuerySpec& query : queries) {
    texts.push_back(query.text);
    plan.accumulators.push_back(query.accumulators);
  }
  auto automata = compile_queries(texts);
  EXPECT_TRUE(automata.has_value());
  if (!automata) return plan;
  // Each automaton is moved into a shared pointer to const, so copies of the plan refer to the
  // same automaton and cannot change it through the plan.
  for (QueryAutomaton& automaton : *automata) {
    plan.automata.push_back(std::make_shared<const QueryAutomaton>(std::move(automaton)));
  }
  return plan;
}

// NDJSON records of exactly 100 bytes: "a" is first + i, "x" is i % 3.
std::string records(std::size_t count, std::size_t first = 0) {
  // The fixed length turns offsets into arithmetic: a 1000-byte buffer holds ten whole records,
  // and byte 3000 is the end of the thirtieth. The numbers must stay short enough for the prefix
  // and the three closing bytes to fit in 100, or the unsigned subtraction below wraps around.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string line = "{\"a\":" + std::to_string(first + i) + ",\"x\":" + std::to_string(i % 3) +
                       ",\"pad\":\"";
    // The 3 bytes held back are the closing quote, the brace and the newline. With "a" 7 and "x" 1
    // the prefix is 20 bytes, so 77 bytes of padding and the 3 closing bytes make 100.
    line += std::string(100 - line.size() - 3, 'p');
    line += "\"}\n";
    out += line;
  }
  return out;
}

// Every field a record holds, as one comparable line.
std::string describe(const ResultRecord& r) {
  std::ostringstream out;
  // Accepts any optional-like field. An absent one prints as a dash, so that "no result" and a
  // result of 0 do not compare equal.
  const auto field = [&](const char* name, const auto& value) {
    out << name << "=";
    if (value) {
      out << *value;
    } else {
      out << "-";
    }
    out << " ";
  };
  field("count", r.count);
  field("min", r.min);
  field("max", r.max);
  field("sum", r.sum);
  field("mean", r.mean);
  field("product", r.product);
  field("values", r.values_count);
  field("unique", r.values_unique_count);
  field("count_unique", r.count_unique);
  field("stopped_at", r.stopped_at);
  field("exists", r.exists);
  out << "types=" << (r.types ? static_cast<int>(*r.types) : -1) << " skipped=" << r.agg_skipped;
  return out.str();
}

// Keeps one line per record in the given order, so comparing two lists also compares which query
// each record belongs to.
std::vector<std::string> describe(const std::vector<ResultRecord>& records) {
  std::vector<std::string> lines;
  for (const ResultRecord& r : records) lines.push_back(describe(r));
  return lines;
}

// Adds the covered bytes and the failure to the records' lines. The error position is printed
// beside the message because two failures can share a message and differ in offset; a failure that
// is neither of the two tested kinds is printed as out of memory.
std::string describe(const SourceResult& result) {
  std::ostringstream out;
  for (const std::string& line : describe(result.records)) out << line << "\n";
  out << "covered=" << (result.bytes_covered ? std::to_string(*result.bytes_covered) : "-");
  if (result.failure) {
    if (const auto* scan = std::get_if<ScanFailure>(&*result.failure)) {
      out << " scan failure: " << scan->error.message() << " at " << scan->error.position;
    } else if (const auto* io = std::get_if<IoError>(&*result.failure)) {
      out << " io failure: " << io->message;
    } else {
      out << " out of memory";
    }
  }
  return out.str();
}

// The oracle: one source scanned alone on this thread by the single-source loop.
class SilentHost final : public RunHost {
 public:
  // Nothing is locked, no signal arrives, and the progress answer false means "go on", so the scan
  // can end only through its own input.
  void release_lock() override {}
  void acquire_lock() override {}
  std::expected<void, HostError> check_signals() override { return {}; }
  std::expected<bool, HostError> report_progress(std::uint64_t) override { return false; }
  std::expected<void, HostError> deliver_values() override { return {}; }
};

// The reader is taken by value, which gives each scan its own position in the document. If the
// result cannot be built, value() throws and the test fails there, with no half-filled result to
// compare.
SourceResult scan_alone(const ScanPlan& plan, MemoryReader reader) {
  auto scan = AccumulatorScan::build(plan);
  EXPECT_TRUE(scan.has_value());
  SilentHost host;
  const auto run = run_single_source(scan->engine(), reader, host, {});
  return source_result_of(*scan, run).value();
}

// Opens once, and stays open; waiting threads are let through. The wait gives up after a
// while so that a broken run fails its test instead of hanging it.
class Gate {
 public:
  // The flag is set under the mutex, so a waiter that has just found it false cannot miss the
  // notification before it sleeps. Opening twice is harmless, which FakeHost relies on: it may
  // open the gate at each release after a failure.
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // Returns at once when the gate is already open, so reads that begin after the failure are not
  // delayed. A timeout is not reported here; the reader simply goes on, and the buffer counts
  // checked by the test show it.
  void wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, 30s, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable opened_;
  bool open_ = false;
};

// A MemoryReader whose reads after the first `free_reads` wait at a gate (when one is given).
class GatedReader final : public SourceReader {
 public:
  GatedReader(MemoryReader inner, Gate* gate, std::size_t free_reads)
      : inner_(std::move(inner)), gate_(gate), free_reads_(free_reads) {}

  // calls() is the number of reads made before this one. With one free read, the first call sees 0
  // and passes, and the second sees 1 and waits. The gate is borrowed and must outlive the reader.
  std::expected<std::span<const std::uint8_t>, IoError> next() override {
    if (gate_ != nullptr && inner_.calls() >= free_reads_) gate_->wait();
    return inner_.next();
  }
  void close() override { inner_.close(); }

  const MemoryReader& inner() const { return inner_; }

 private:
  MemoryReader inner_;
  Gate* gate_;
  std::size_t free_reads_;
};

// The sources of one run, each cut into buffers of `buffer_size` bytes.
struct Sources {
  // The two vectors run in parallel: readers owns the objects, pointers is the list handed to the
  // run. A test that replaces a reader must replace its pointer as well, or the run would use a
  // destroyed object. Growth of readers does not move the readers themselves, since each has its
  // own allocation.
  Sources(const std::vector<std::string>& documents, std::size_t buffer_size,
          Gate* gate = nullptr, std::size_t free_reads = 0) {
    for (const std::string& document : documents) {
      readers.push_back(std::make_unique<GatedReader>(
          MemoryReader::with_buffer_size(document, buffer_size), gate, free_reads));
      pointers.push_back(readers.back().get());
    }
  }
  // Looks through the gate to the memory reader's counters. Read them after the run has returned,
  // since the workers change them while it goes on.
  const MemoryReader& reader(std::size_t i) const { return readers[i]->inner(); }

  std::vector<std::unique_ptr<GatedReader>> readers;
  std::vector<SourceReader*> pointers;
};

// One progress request as the host saw it.
struct SeenRequest {
  std::size_t source = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> results;
};

// The calling thread's side, logged. Every call happens on the thread running the test.
class FakeHost final : public MultiSourceHost {
 public:
  // Release and acquire must strictly alternate, beginning with a release. After a failure the run
  // has to release once more while its workers finish, and that release is what opens the gate;
  // without it the held workers would sit there until the gate's timeout.
  void release_lock() override {
    EXPECT_TRUE(locked_) << "released twice";
    locked_ = false;
    // Workers held at a gate go on only once the run is known to be failing.
    if (failed_ && gate != nullptr) gate->open();
  }
  void acquire_lock() override {
    EXPECT_FALSE(locked_) << "acquired twice";
    locked_ = true;
  }
  std::expected<void, HostError> check_signals() override {
    EXPECT_TRUE(locked_);
    EXPECT_FALSE(failed_) << "called after the run failed";
    // The counter is raised before the comparison, so the setting is 1-based: 1 fails the first
    // check. The default of -1 is not reached by counting up from 0.
    if (++signal_checks == fail_signal_check_at) return fail("interrupted");
    return {};
  }
  // Takes the values out of the batch and appends them, as text, to the log of their source and
  // stream. Appending keeps the order of arrival, which is what the ordering test compares.
  std::expected<void, HostError> deliver_values(ValuesBatch& batch) override {
    EXPECT_TRUE(locked_);
    EXPECT_FALSE(failed_) << "called after the run failed";
    ++deliveries;
    std::vector<std::size_t> streams;
    for (StreamValues& stream : batch.streams) {
      streams.push_back(stream.stream);
      EXPECT_FALSE(stream.values.empty()) << "an empty stream was sent";
      for (std::size_t i = 0; i < stream.values.size(); ++i) {
        delivered[{batch.source_index, stream.stream}].push_back(
            testing::render_value(to_value(stream.values.take(i))));
      }
    }
    // Records which streams each batch carried, since the joined values alone would not show where
    // one batch ended and the next began.
    batch_streams[batch.source_index].push_back(streams);
    // Tested after the batch is logged, so the delivery that fails is still counted and its values
    // are still in the log.
    if (deliveries == fail_delivery_at) return fail("extend failed");
    return {};
  }
  // Logs the request before deciding, which makes raise_at_request 1-based. The answer true stops
  // the source that asked and leaves the others running.
  std::expected<bool, HostError> report_progress(const ProgressRequest& request) override {
    EXPECT_TRUE(locked_);
    EXPECT_FALSE(failed_) << "called after the run failed";
    requests.push_back({request.source_index, request.bytes_scanned, describe(request.results)});
    if (requests.size() == raise_at_request) return fail("callback raised");
    return stop_sources.contains(request.source_index);
  }

  bool locked() const { return locked_; }

  Gate* gate = nullptr;
  int fail_signal_check_at = -1;
  int fail_delivery_at = -1;
  std::size_t raise_at_request = 0;  // 1-based; 0 never
  std::set<std::size_t> stop_sources;

  // These logs have no mutex because the callbacks run on the calling thread. In delivered the key
  // is the source index followed by the stream index.
  int signal_checks = 0;
  int deliveries = 0;
  std::map<std::pair<std::size_t, std::size_t>, std::vector<std::string>> delivered;
  std::map<std::size_t, std::vector<std::vector<std::size_t>>> batch_streams;
  std::vector<SeenRequest> requests;

 private:
  // Sets the flag before the error is returned, so that a later signal check, delivery or progress
  // request breaks an expectation. The lock calls stay allowed, because the run still has to wait
  // for its workers.
  std::unexpected<HostError> fail(const char* message) {
    failed_ = true;
    return std::unexpected(HostError{message});
  }

  // The caller holds the lock when the run begins, and must hold it again at the end whether the
  // run succeeded or failed.
  bool locked_ = true;
  bool failed_ = false;
};

// The intervals are matched to the sources by index. A source whose entry is empty, or which lies
// past the end of the list, sends no progress requests; the stop test gives two entries for three
// sources and relies on both.
MultiSourceOptions workers(std::size_t count,
                          std::vector<std::optional<std::uint64_t>> progress_intervals = {}) {
  MultiSourceOptions options;
  options.worker_count = count;
  options.progress_intervals = std::move(progress_intervals);
  return options;
}

std::expected<std::vector<SourceResult>, MultiSourceFailure> run(
    const Sources& sources, const ScanPlan& plan, FakeHost& host, MultiSourceOptions options) {
  auto results = run_multiple_sources(sources.pointers, plan, host, options);
  EXPECT_TRUE(host.locked()) << "the host's lock must be held again on return";
  return results;
}

// ---- Worker count -----------------------------------------------------------------------------

TEST(MultiSourceWorkers, CountIsTheBudgetPerWorkerCappedBySources) {
  struct Case {
    std::size_t sources;
    RunMode mode;
    std::uint64_t budget;
    std::size_t workers;
  };
  // The expected counts follow from this order: take a budget of at least 1, divide by the threads
  // per worker rounding down, raise to at least 1, then cap by the sources. A pipelined budget of
  // 3 gives 3 / 2 = 1. The cap comes last, which is why no sources gives no workers.
  const Case cases[] = {
      {3, RunMode::Batched, 2, 2},     // the third source waits for a free worker
      {10, RunMode::Pipelined, 4, 2},  // a pipelined worker takes two threads
      {3, RunMode::Batched, 0, 1},     // a budget of 0 counts as 1
      {3, RunMode::Pipelined, 1, 1},   // at least one worker even when 1 / 2 rounds to 0
      {5, RunMode::Pipelined, 3, 1},
      {4, RunMode::Batched, 16, 4},    // never more workers than sources
      {0, RunMode::Batched, 4, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(multi_source_worker_count(c.sources, c.mode, c.budget), c.workers)
        << c.sources << " sources, budget " << c.budget;
  }
}

// ---- Results ----------------------------------------------------------------------------------

TEST(MultiSourceRun, ResultsComeInSourceOrderAndEqualEachSourceScannedAlone) {
  const char* names[] = {"amazon_cellphones.ndjson", "canada.json",  "citm_catalog.json",
                         "github_events.json",       "numbers.json", "twitter.json"};
  std::vector<std::string> documents;
  for (const char* name : names) {
    documents.push_back(testing::read_file(testing::data_path(std::string("corpus/") + name)));
  }
  struct Case {
    RunMode mode;
    std::size_t workers;
  };
  // With six files, these cases cover fewer workers than sources, one worker for everything, and
  // one worker for each source, plus pipelined workers.
  for (const Case c : {Case{RunMode::Batched, 2}, Case{RunMode::Pipelined, 2},
                       Case{RunMode::Batched, 1}, Case{RunMode::Batched, 6}}) {
    SCOPED_TRACE(::testing::Message() << "workers " << c.workers << " pipelined "
                                      << (c.mode == RunMode::Pipelined));
    const ScanPlan plan = make_plan({{"(*|[*])*", {kCount, kTypes, kSum, kMin, kMax}},
                                     {"[0]", {kCount, kCountUnique}},
                                     {"*", {kCount}}},
                                    c.mode);
    // The lone scan uses the same buffer size, so both sides see the same buffer boundaries and a
    // difference can come only from running the sources together.
    constexpr std::size_t kBuffer = 65'536;
    const Sources sources(documents, kBuffer);
    FakeHost host;
    const auto results = run(sources, plan, host, workers(c.workers));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), documents.size());
    for (std::size_t i = 0; i < documents.size(); ++i) {
      SCOPED_TRACE(names[i]);
      const SourceResult alone =
          scan_alone(plan, MemoryReader::with_buffer_size(documents[i], kBuffer));
      EXPECT_EQ(describe((*results)[i]), describe(alone));
      EXPECT_FALSE((*results)[i].failure.has_value());
      // A source that was read to its end is not closed by the run. Closing is for sources stopped
      // early, as the stop and abort tests check.
      EXPECT_EQ(sources.reader(i).close_calls(), 0u);
    }
    // Every line of the NDJSON corpus file is an array: "[0]" matches once per line.
    const auto lines = std::count(documents[0].begin(), documents[0].end(), '\n');
    EXPECT_EQ((*results)[0].records[1].count, static_cast<std::uint64_t>(lines));
    EXPECT_EQ(host.deliveries, 0);
    EXPECT_TRUE(host.requests.empty());
  }
}

TEST(MultiSourceRun, AFailingSourceFailsAloneAndKeepsWhatItGathered) {
  struct Case {
    const char* label;
    std::string broken;
    ScanError error;
    std::string message;
  };
  // Twenty records take 2000 bytes, so the stray bracket sits at offset 2000, the first byte of
  // the third buffer. The truncated tail is 11 bytes long, so its error is at the end of input,
  // 2011, with the object and the array still open.
  const Case cases[] = {
      {"stray bracket", records(20) + "]\n" + records(30),
       ScanError{ScanErrorKind::UnmatchedClose, 0, 2000}, "closing bracket with no matching open"},
      {"truncated", records(20) + "{\"a\": [1, 2",
       ScanError{ScanErrorKind::UnclosedContainers, 2, 2011},
       "input ended with 2 containers still open"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScanPlan plan = make_plan({{"a", {kCount, kSum}}});
    const Sources sources({records(50), c.broken, records(50)}, 1000);
    FakeHost host;
    const auto results = run(sources, plan, host, workers(2));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 3u);
    for (const std::size_t healthy : {0u, 2u}) {
      const SourceResult& result = (*results)[healthy];
      EXPECT_FALSE(result.failure.has_value());
      // The "a" values run from 0 to 49, whose sum is 49 * 50 / 2 = 1225. The twenty records kept
      // from the broken source sum to 19 * 20 / 2 = 190, so the unfinished "a" of the truncated
      // case must add nothing.
      EXPECT_EQ(result.records[0].count, 50u);
      EXPECT_EQ(result.records[0].sum, 1225.0);
    }
    const SourceResult& failed = (*results)[1];
    ASSERT_TRUE(failed.failure.has_value());
    const auto* failure = std::get_if<ScanFailure>(&*failed.failure);
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->error, c.error);
    EXPECT_EQ(failure->error.message(), c.message);
    // The twenty records before the failure are kept for recovery.
    EXPECT_EQ(failed.records[0].count, 20u);
    EXPECT_EQ(failed.records[0].sum, 190.0);
  }
}

TEST(MultiSourceRun, AReaderErrorFailsOnlyItsSource) {
  const ScanPlan plan = make_plan({{"a", {kCount}}});
  const std::string document = records(50);
  Sources sources({document, document, document}, 1000);
  auto broken = MemoryReader::with_buffer_size(document, 1000);
  const IoError error{IoError::Kind::Os, "Input/output error"};
  // The index counts from 0: reads 0, 1 and 2 succeed and give ten records each, and the fourth
  // read fails. That is where the 30 matches expected below come from.
  broken.fail_at(3, error);
  sources.readers[2] = std::make_unique<GatedReader>(std::move(broken), nullptr, 0);
  sources.pointers[2] = sources.readers[2].get();
  FakeHost host;
  const auto results = run(sources, plan, host, workers(2));
  ASSERT_TRUE(results.has_value());
  EXPECT_FALSE((*results)[0].failure.has_value());
  EXPECT_FALSE((*results)[1].failure.has_value());
  EXPECT_EQ((*results)[1].records[0].count, 50u);
  ASSERT_TRUE((*results)[2].failure.has_value());
  EXPECT_EQ(std::get<IoError>(*(*results)[2].failure), error);
  EXPECT_EQ((*results)[2].records[0].count, 30u);  // three buffers were scanned
}

TEST(MultiSourceRun, RunningOutOfMemoryOnAWorkerFailsTheWholeRun) {
  const ScanPlan plan = make_plan({{"a", {kCount}}});
  const std::string document = records(50);
  // With one worker the exhausted source also holds up the source after it; with three, the other
  // sources are being scanned at the same time. Unlike a scan or read failure, this one must
  // replace all results in both cases.
  for (const std::size_t worker_count : {1u, 3u}) {
    SCOPED_TRACE(worker_count);
    Sources sources({document, document, document}, 1000);
    auto exhausted = MemoryReader::with_buffer_size(document, 1000);
    exhausted.run_out_of_memory_at(2);
    sources.readers[1] = std::make_unique<GatedReader>(std::move(exhausted), nullptr, 0);
    sources.pointers[1] = sources.readers[1].get();
    FakeHost host;
    const auto results = run(sources, plan, host, workers(worker_count));
    ASSERT_FALSE(results.has_value());
    EXPECT_TRUE(std::holds_alternative<OutOfMemory>(results.error()));
  }
}

TEST(MultiSourceRun, OneWorkerTakesTheSourcesInIndexOrder) {
  // Each source matches its index once, and records in a shared log when its scan first reads.
  std::mutex mutex;
  std::vector<std::size_t> first_reads;
  class LoggingReader final : public SourceReader {
   public:
    LoggingReader(std::string document, std::size_t index, std::mutex& mutex,
                  std::vector<std::size_t>& log)
        : inner_(MemoryReader::with_buffer_size(document, 64)), index_(index), mutex_(mutex),
          log_(log) {}
    std::expected<std::span<const std::uint8_t>, IoError> next() override {
      // A document of 300 bytes takes five reads of 64, so the index is logged before the first
      // one alone. The mutex is needed because this runs on a worker thread, and the log is shared
      // by all readers.
      if (inner_.calls() == 0) {
        std::lock_guard lock(mutex_);
        log_.push_back(index_);
      }
      return inner_.next();
    }

   private:
    MemoryReader inner_;
    std::size_t index_;
    std::mutex& mutex_;
    std::vector<std::size_t>& log_;
  };
  std::vector<std::unique_ptr<LoggingReader>> readers;
  std::vector<SourceReader*> pointers;
  for (std::size_t i = 0; i < 5; ++i) {
    // The "a" values of source i start at i, so the minimum identifies the source and the final
    // loop can tell whether each result landed at its own index.
    readers.push_back(std::make_unique<LoggingReader>(records(3, i), i, mutex, first_reads));
    pointers.push_back(readers.back().get());
  }
  FakeHost host;
  const auto results =
      run_multiple_sources(pointers, make_plan({{"a", {kMin}}}), host, workers(1));
  ASSERT_TRUE(results.has_value());
  EXPECT_EQ(first_reads, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ((*results)[i].records[0].min, double(i));
}

// ---- Values batches ---------------------------------------------------------------------------

TEST(MultiSourceRun, ValuesBatchesArriveInOrderForEachSource) {
  // Stream 0: every "a"; stream 1: the first occurrence of each "x" (0, 1, 2).
  const ScanPlan plan = make_plan({{"a", {kCount, kStreamValues}}, {"x", {kStreamUnique}}});
  constexpr std::size_t kSources = 4;
  constexpr std::size_t kRecords = 95;  // ten buffers, the last one half full
  std::vector<std::string> documents;
  // Starting each source 1000 higher keeps the "a" values of the sources apart, so a value
  // delivered under the wrong source index cannot go unnoticed.
  for (std::size_t s = 0; s < kSources; ++s) documents.push_back(records(kRecords, s * 1000));
  const Sources sources(documents, 1000);
  FakeHost host;
  // Four sources on two workers let batches of different sources mix. No order between sources is
  // checked, just the order within each one.
  const auto results = run(sources, plan, host, workers(2));
  ASSERT_TRUE(results.has_value());
  for (std::size_t s = 0; s < kSources; ++s) {
    SCOPED_TRACE(s);
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < kRecords; ++i) expected.push_back(std::to_string(s * 1000 + i));
    EXPECT_EQ((host.delivered[{s, 0}]), expected);
    EXPECT_EQ((host.delivered[{s, 1}]), (std::vector<std::string>{"0", "1", "2"}));
    // One batch per buffer: both streams in the first, then only stream 0.
    std::vector<std::vector<std::size_t>> streams(10, {0});
    // "x" cycles through 0, 1 and 2, so the first three records use up all unique values. Later
    // buffers have nothing new for stream 1, and it must then be left out of the batch instead of
    // being sent empty.
    streams[0] = {0, 1};
    EXPECT_EQ(host.batch_streams[s], streams);
    EXPECT_EQ((*results)[s].records[0].values_count, kRecords);
    EXPECT_EQ((*results)[s].records[1].values_unique_count, 3u);
  }
}

// ---- Progress ---------------------------------------------------------------------------------

TEST(MultiSourceRun, ProgressRequestsComeAtEachSourcesOwnInterval) {
  const ScanPlan plan = make_plan({{"a", {kCount}}});
  const Sources sources({records(100), records(100), records(100)}, 1000);
  FakeHost host;
  const auto results = run(sources, plan, host,
                           workers(2, {2500, 4000, std::nullopt}));
  ASSERT_TRUE(results.has_value());
  // At buffer ends: the first at or after the interval, the next one interval after that.
  std::map<std::size_t, std::vector<std::uint64_t>> bytes;
  // Requests from different sources may interleave, so they are split by source before the order
  // is checked.
  for (const SeenRequest& request : host.requests) bytes[request.source].push_back(request.bytes);
  // The next request is due one interval after the last report, not at a multiple of the interval.
  // For 2500 the first buffer end is 3000; then 5500 is reached at 6000 and 8500 at 9000. The next
  // would be due at 11500, past the 10000 bytes of the source.
  EXPECT_EQ(bytes[0], (std::vector<std::uint64_t>{3000, 6000, 9000}));
  EXPECT_EQ(bytes[1], (std::vector<std::uint64_t>{4000, 8000}));
  EXPECT_FALSE(bytes.contains(2));
  // The results so far, covering the bytes scanned.
  for (const SeenRequest& request : host.requests) {
    ResultRecord expected;
    // With 100-byte records, 3000 bytes mean 30 matches. The other fields stay absent, so a
    // partial result that filled one of them would differ in the text.
    expected.count = request.bytes / 100;
    expected.stopped_at = request.bytes;
    EXPECT_EQ(request.results, (std::vector<std::string>{describe(expected)}));
  }
  for (const SourceResult& result : *results) {
    EXPECT_EQ(result.records[0].count, 100u);
    // No covered length is set for a source that ran to its end; a number here marks a source that
    // was stopped early.
    EXPECT_EQ(result.bytes_covered, std::nullopt);
  }
}

TEST(MultiSourceRun, AProgressStopEndsOnlyThatSource) {
  const ScanPlan plan = make_plan({{"a", {kCount}}});
  const Sources sources({records(50), records(50), records(50)}, 1000);
  FakeHost host;
  host.stop_sources = {1};
  const auto results = run(sources, plan, host,
                           workers(3, {std::nullopt, 2500}));
  ASSERT_TRUE(results.has_value());
  // One request in all: source 1 is stopped by the answer to its first, and neither of the other
  // two has an interval.
  ASSERT_EQ(host.requests.size(), 1u);
  EXPECT_EQ(host.requests[0].source, 1u);
  EXPECT_EQ(host.requests[0].bytes, 3000u);

  const SourceResult& stopped = (*results)[1];
  EXPECT_FALSE(stopped.failure.has_value());
  EXPECT_EQ(stopped.bytes_covered, 3000u);
  EXPECT_EQ(stopped.records[0].count, 30u);
  EXPECT_EQ(stopped.records[0].stopped_at, 3000u);
  EXPECT_EQ(sources.reader(1).close_calls(), 1u);
  // Exactly the three buffers before the stop were read. The worker must wait for the answer
  // before it asks for a fourth.
  EXPECT_EQ(sources.reader(1).buffers_handed_out(), 3u);
  for (const std::size_t other : {0u, 2u}) {
    EXPECT_EQ((*results)[other].records[0].count, 50u);
    EXPECT_EQ((*results)[other].bytes_covered, std::nullopt);
    EXPECT_EQ(sources.reader(other).close_calls(), 0u);
  }
}

// ---- Aborts -----------------------------------------------------------------------------------

TEST(MultiSourceRun, AHostFailureStopsEveryWorkerAtItsNextBuffer) {
  struct Case {
    const char* label;
    std::function<void(FakeHost&)> arrange;
    std::vector<std::optional<std::uint64_t>> progress_intervals;
    const char* message;
  };
  // The interval equals the buffer size, so a request is due after the very first buffer, while
  // the second read is still held at the gate.
  const std::vector<std::optional<std::uint64_t>> every_buffer(5, 1000);
  const Case cases[] = {
      {"delivery fails", [](FakeHost& h) { h.fail_delivery_at = 1; }, {}, "extend failed"},
      {"progress callback raises", [](FakeHost& h) { h.raise_at_request = 1; }, every_buffer,
       "callback raised"},
      {"interrupt", [](FakeHost& h) { h.fail_signal_check_at = 1; }, {}, "interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScanPlan plan = make_plan({{"a", {kStreamValues}}});
    // Twenty buffers each; a worker's second read waits until the run has failed.
    Gate gate;
    // The gate is declared before the readers that point to it, so it outlives them. Without it, a
    // fast worker could read all twenty buffers before the failure reached it, and the limits
    // below would depend on timing.
    const Sources sources(std::vector<std::string>(5, records(200)), 1000, &gate, 1);
    FakeHost host;
    host.gate = &gate;
    c.arrange(host);
    // Workers held at the gate send nothing more, so the caller would be left waiting for
    // messages. The short period makes it wake up and check for signals, which is how the
    // interrupt case fails at all.
    const auto results = run(sources, plan, host,
                             {.worker_count = 2,
                              .progress_intervals = c.progress_intervals,
                              .signal_check_period = 5ms});
    ASSERT_FALSE(results.has_value());
    EXPECT_EQ(std::get<HostError>(results.error()), HostError{c.message});
    for (std::size_t i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      // Started sources stop at a buffer boundary, later ones are never read; all are closed.
      EXPECT_LE(sources.reader(i).buffers_handed_out(), 2u);
      // Two workers take sources 0 and 1 first and stay held there, so the other three cannot have
      // been started. They must still be closed, once each, like the started ones.
      if (i >= 2) {
        EXPECT_EQ(sources.reader(i).calls(), 0u);
      }
      EXPECT_EQ(sources.reader(i).close_calls(), 1u);
    }
  }
}

// ---- Channels ---------------------------------------------------------------------------------

using IntChannel = MessageChannel<int>;

TEST(MessageChannel, TimesOutWhileASenderRemainsAndDrainsBeforeReportingSendersGone) {
  IntChannel channel;
  channel.add_sender();
  EXPECT_EQ(channel.receive_until(IntChannel::Clock::now() + 1ms).status,
            IntChannel::Status::TimedOut);
  channel.send(1);
  channel.send(2);
  // The sender leaves while two messages are still queued. They must be received first; the report
  // that the senders are gone comes after the queue is empty.
  channel.drop_sender();
  const auto deadline = IntChannel::Clock::now() + 1s;
  for (const int expected : {1, 2}) {
    auto received = channel.receive_until(deadline);
    ASSERT_EQ(received.status, IntChannel::Status::Message);
    EXPECT_EQ(received.message, expected);
  }
  EXPECT_EQ(channel.receive_until(deadline).status, IntChannel::Status::SendersGone);
}

TEST(MessageChannel, KeepsTheOrderOfEachSenderAmongMany) {
  constexpr int kSenders = 4;
  constexpr int kMessages = 5000;
  IntChannel channel;
  std::vector<std::thread> senders;
  // All senders are registered before any thread starts. If each thread registered itself, a fast
  // one could finish and drop the count to zero, and the receiver would stop before the others had
  // sent anything.
  for (int s = 0; s < kSenders; ++s) channel.add_sender();
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&channel, s] {
      // The number carries its sender: message 7 of sender 2 is 2 * 5000 + 7 = 10007, from which
      // the receiver gets 10007 / 5000 = 2 and 10007 % 5000 = 7.
      for (int i = 0; i < kMessages; ++i) channel.send(s * kMessages + i);
      channel.drop_sender();
    });
  }
  std::vector<int> next(kSenders, 0);
  int received_count = 0;
  for (;;) {
    // A new deadline for each message. A lost message or a missing drop then ends the loop with a
    // failed expectation after ten seconds instead of hanging.
    auto received = channel.receive_until(IntChannel::Clock::now() + 10s);
    if (received.status != IntChannel::Status::Message) {
      EXPECT_EQ(received.status, IntChannel::Status::SendersGone);
      break;
    }
    const int sender = *received.message / kMessages;
    // Each sender has its own counter, so messages of different senders may mix freely while a
    // swap, a gap or a repeat within one sender fails.
    EXPECT_EQ(*received.message % kMessages, next[sender]++);
    ++received_count;
  }
  for (std::thread& sender : senders) sender.join();
  EXPECT_EQ(received_count, kSenders * kMessages);
}

TEST(ReplySender, TheFirstAnswerCountsAndADroppedRequestAnswersStop) {
  auto answered = std::make_shared<ReplySlot>();
  {
    ReplySender reply(answered);
    reply.answer(ProgressAnswer::Continue);
    // Neither this second answer nor the destruction of the sender at the end of the block may
    // replace the first answer.
    reply.answer(ProgressAnswer::Stop);
  }
  EXPECT_EQ(answered->wait(), ProgressAnswer::Continue);

  auto dropped = std::make_shared<ReplySlot>();
  { ReplySender reply(dropped); }
  // Dropping the request without an answer counts as a stop, so a worker waiting on the slot is
  // released even if the caller abandons its request.
  EXPECT_EQ(dropped->wait(), ProgressAnswer::Stop);
}

}  // namespace
}  // namespace jolvan
