// write_ndjson over a source scanned in parallel byte ranges must hand the sink the serial
// run's writes (the same bytes in the same pieces, so that compressed streams match too), and
// end the same way: the same lines count, or the same error with the same whole lines written
// before it, whatever the range starts (every line start, and random offsets that mostly cut
// inside values).
#include "ndjson/ndjson_ranges.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ndjson/ndjson_writer.h"
#include "ndjson_run_support.h"
#include "support/memory_reader.h"
#include "support/range_support.h"

namespace jolvan::testing {
namespace {

// Every call the writer makes, in order; with `fail_writes` every write fails as a full disk.
class RecordingSink final : public OutputSink {
 public:
  explicit RecordingSink(bool fail_writes = false) : fail_writes_(fail_writes) {}
  std::expected<void, std::string> write(std::string_view bytes) override {
    if (fail_writes_) {
      log += "write refused\n";
      return std::unexpected("No space left on device");
    }
    log += fmt::format("write {}:{}", bytes.size(), bytes);
    return {};
  }
  std::expected<void, std::string> finish() override {
    log += "finish\n";
    return {};
  }
  void abandon() override { log += "abandon\n"; }
  std::string log;

 private:
  bool fail_writes_;
};

std::string ending(const std::expected<std::uint64_t, RunError>& written) {
  if (written) return fmt::format("{} lines", *written);
  const RunError& error = written.error();
  return fmt::format("error {} at {}: {} near {}", static_cast<int>(error.kind), error.offset,
                     error.message, error.snippet);
}

struct Case {
  NdjsonSpec spec;
  std::size_t buffer = 64;           // the serial reader's buffers
  std::uint64_t batch_rows = 7;      // projected rows per batch
  bool fail_writes = false;
};

NdjsonRunOptions run_options(const Case& c) {
  NdjsonRunOptions options;
  options.mode = RunMode::Batched;
  options.projected_batch_rows = c.batch_rows;
  return options;
}

std::string serial(const std::string& json, const Case& c) {
  RecordingSink sink(c.fail_writes);
  auto reader = std::make_unique<MemoryReader>(MemoryReader::with_buffer_size(json, c.buffer));
  auto run = NdjsonRun::start(c.spec, std::move(reader), run_options(c));
  EXPECT_TRUE(run.has_value());
  if (!run) return "no run";
  const auto written = write_ndjson_lines(**run, sink);
  return sink.log + ending(written);
}

std::string ranged(const std::string& json, const Case& c,
                   const std::vector<std::uint64_t>& starts, std::size_t workers = 3) {
  RecordingSink sink(c.fail_writes);
  StringRangeInput input(json, c.buffer);
  LockHost host;
  RangedRunOptions options;
  options.worker_count = workers;
  auto end = write_ndjson_in_ranges(c.spec, input, starts, run_options(c), sink, host, options);
  EXPECT_TRUE(end.has_value());
  if (!end) return "failed run";
  if (!end->answer) return sink.log + "gave way";
  return sink.log + ending(*end->answer);
}

// Rows with a field matched several times (tags), values of every kind, escapes, and a few
// rows spread over several lines.
std::string records(int count, std::uint64_t seed = 3) {
  std::mt19937_64 random(seed);
  std::string json;
  for (int i = 0; i < count; ++i) {
    const bool pretty = random() % 13 == 0;
    const char* gap = pretty ? "\n  " : " ";
    json += fmt::format("{{\"id\": {},{}\"name\": \"n\\u00e9{}\\n\",{}\"v\": {}", i, gap,
                        random() % 9, gap, i % 4 == 0 ? "1.5e3" : i % 4 == 1 ? "null" : "[1, {}]");
    if (random() % 3 == 0) json += fmt::format(",{}\"tags\": [\"a\", {{\"b\": {}}}]", gap, i);
    // In the second half, a second tags member now and then (a row that matches twice).
    if (i > count / 2 && random() % 5 == 0) {
      json += fmt::format(",{}\"tags\": \"t{}\"", gap, i);
    }
    json += pretty ? "\n}\n" : "}\n";
  }
  return json;
}

const std::vector<ColumnSpec> kFields = {{"id", "id"}, {"who", "name"}, {"tag", "tags[*]"},
                                         {"v", "v"}};

std::vector<Case> cases() {
  return {
      {.spec = whole_rows("")},
      {.spec = whole_rows("tags[*]")},
      {.spec = whole_rows(""), .buffer = 1 << 20},
      {.spec = projected("", kFields, OnMulti::List)},
      {.spec = projected("", kFields, OnMulti::First), .batch_rows = 1},
      {.spec = projected("", kFields, OnMulti::Last), .buffer = 200, .batch_rows = 40},
      {.spec = projected("", kFields)},  // tags match twice in some rows: the batch fails
      {.spec = projected("", {{"id", "id"}, {"v", "v[1]"}}), .batch_rows = 1000},
      // Both fields may match twice, the second one earlier: a batch fails on the first field.
      {.spec = projected("", {{"t", "tags"}, {"each", "v[*]"}}), .batch_rows = 1000},
      {.spec = projected("", {{"t", "tags"}, {"each", "v[*]"}}), .batch_rows = 30},
      {.spec = projected("tags[*]", {{"b", "b"}})},
  };
}

void expect_serial_writes(const std::string& json, std::uint64_t seed = 7) {
  for (const Case& c : cases()) {
    const std::string expected = serial(json, c);
    for (const auto& starts : start_layouts(json, seed)) {
      EXPECT_EQ(ranged(json, c, starts), expected)
          << "rows " << c.spec.rows << (c.spec.fields ? " projected" : " whole") << ", "
          << starts.size() << " ranges";
    }
  }
}

TEST(NdjsonRanges, WritesWhatTheSerialRunWritesWhateverTheCuts) {
  expect_serial_writes(records(120));
}

TEST(NdjsonRanges, APrettyPrintedDocumentIsOneRow) {
  const std::string document =
      "{\n  \"id\": 1,\n  \"name\": \"a\\nb }\",\n  \"tags\": [\n    \"x\",\n    {\"b\": 2}\n"
      "  ],\n  \"v\": [1, 2]\n}\n";
  expect_serial_writes(document + document + "[1,\n 2]\n7\n");
}

TEST(NdjsonRanges, FailuresEndAsTheSerialRunEnds) {
  const std::string good = records(90, 11);
  const std::size_t middle = good.find('\n', good.size() / 2) + 1;
  const std::size_t late = good.find('\n', good.size() * 5 / 6) + 1;
  for (const std::string& json : {
           good.substr(0, good.size() - 9),                           // cut short
           good.substr(0, middle) + "]" + good.substr(middle),        // a stray close
           good.substr(0, middle) + "{\"id\": tru}\n" + good.substr(middle),  // a bad literal
           good.substr(0, late) + "{\"id\": 1,\n \"v\": [1,\n}\n" + good.substr(late),
           // an error inside a value spread over lines, where most cuts are wrong
           good.substr(0, middle) + "{\n\"v\": [\n{\"a\":\n1}\n,\n2 3]\n}\n" + good.substr(middle),
       }) {
    expect_serial_writes(json, 19);
  }
}

TEST(NdjsonRanges, AWriteFailureEndsAsTheSerialOneEnds) {
  const std::string good = records(60, 5);
  std::size_t abandoned = 0;
  for (const std::string& json : {good, good.substr(0, good.size() - 4)}) {
    for (Case c : cases()) {
      c.fail_writes = true;
      const std::string expected = serial(json, c);
      abandoned += expected.find("abandon") != std::string::npos;
      for (const auto& starts : start_layouts(json)) {
        EXPECT_EQ(ranged(json, c, starts), expected);
      }
    }
  }
  EXPECT_GT(abandoned, 10u);
}

TEST(NdjsonRanges, OneWorkerOrManyGiveTheSameWrites) {
  const std::string json = records(200, 8);
  for (const Case& c : cases()) {
    const std::string expected = serial(json, c);
    const auto layouts = start_layouts(json, 23);
    for (std::size_t workers : {1u, 2u, 8u}) {
      EXPECT_EQ(ranged(json, c, layouts[0], workers), expected);
      EXPECT_EQ(ranged(json, c, layouts[1], workers), expected);
    }
  }
}

TEST(NdjsonRanges, AnInterruptAbandonsTheSinkWithWholeLines) {
  const std::string json = records(200, 12);
  for (const Case& c : cases()) {
    RecordingSink sink;
    StringRangeInput input(json, c.buffer);
    LockHost host;
    host.interrupt = true;
    RangedRunOptions options;
    options.worker_count = 2;
    options.signal_check_period = std::chrono::milliseconds(0);
    auto end = write_ndjson_in_ranges(c.spec, input, start_layouts(json)[0], run_options(c),
                                      sink, host, options);
    ASSERT_FALSE(end.has_value());
    EXPECT_TRUE(std::holds_alternative<HostError>(end.error()));
    EXPECT_TRUE(sink.log.ends_with("abandon\n")) << sink.log;
    EXPECT_EQ(sink.log.find("finish"), std::string::npos);
  }
}

// Writes cross the line buffer's size many times over: the writes of lines handed over one by
// one and of the same lines handed over as text in pieces of any size are the same.
TEST(LineBuffer, TextOfManyLinesIsWrittenAsLinesOneByOne) {
  std::mt19937_64 random(4);
  std::vector<std::string> lines;
  std::size_t total = 0;
  while (total < 3 * kLineBufferSize + 12345) {
    // Mostly short lines, now and then one longer than the buffer.
    const std::size_t length = random() % 50 == 0 ? kLineBufferSize + random() % 999
                                                  : random() % 3000;
    lines.push_back(std::string(length, static_cast<char>('a' + random() % 26)));
    total += length + 1;
  }
  RecordingSink one_by_one;
  {
    LineBuffer buffer(one_by_one);
    for (const std::string& line : lines) {
      buffer.text() += line;
      buffer.end_line();
    }
    EXPECT_EQ(buffer.finish(), lines.size());
  }
  RecordingSink in_pieces;
  {
    LineBuffer buffer(in_pieces);
    for (std::size_t at = 0; at < lines.size();) {
      const std::size_t count = std::min<std::size_t>(lines.size() - at, 1 + random() % 900);
      std::string text;
      for (std::size_t i = at; i < at + count; ++i) text += lines[i] + "\n";
      buffer.append_lines(text, count);
      at += count;
    }
    EXPECT_EQ(buffer.finish(), lines.size());
  }
  EXPECT_GT(one_by_one.log.size(), 3 * kLineBufferSize);
  EXPECT_TRUE(one_by_one.log == in_pieces.log);
}

}  // namespace
}  // namespace jolvan::testing
