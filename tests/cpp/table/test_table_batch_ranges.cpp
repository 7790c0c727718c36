// Batches of a table over a source scanned in parallel byte ranges must be the serial run's
// batches: the same rows in each, in order, every column typed per batch as the serial run
// types it, and the serial error after exactly the serial batches, whatever the range starts.
#include "table/table_batch_ranges.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "group_by_test_support.h"
#include "support/range_support.h"
#include "table_test_support.h"

namespace jolvan::testing {
namespace {

// Runs one request twice, once through TableRun and once through table_batches_in_ranges, and
// compares the two as plain text. Both sides write each batch with batch_text and finish with an
// error line or the word end, so one string comparison covers batch borders, column kinds, cells,
// and the error with its place after the batches. Kinds are written beside the cells so that a
// batch typed differently fails even where its cells would print alike. Inputs come from records
// and short hand-written JSON, and start_layouts supplies the range starts.
std::string batch_text(const ExtractedTable& batch) {
  std::string text = fmt::format("batch of {}: {}\n", batch.rows, fmt::join(batch.names, " | "));
  for (const ColumnData& column : batch.columns) {
    text += fmt::format("kind {}\n", static_cast<int>(column.kind));
  }
  for (const auto& row : render(batch)) text += fmt::format("{}\n", fmt::join(row, " | "));
  return text;
}

std::string error_text(const RunError& error) {
  return fmt::format("error {} at {}: {} near {}", static_cast<int>(error.kind), error.offset,
                     error.message, error.snippet);
}

// Builds the expected text by alternating step and finish_batch until the source ends. An error
// from either call is appended to the batches already written, which pins down how many batches
// come before it.
std::string serial(const std::string& json, const TableRequest& request,
                   std::uint64_t batch_rows) {
  auto reader = std::make_unique<MemoryReader>(
      MemoryReader::with_buffer_size(json, request.buffer_size));
  TableRunOptions options;
  options.batch_rows = batch_rows;
  auto run = TableRun::start(spec_of(request), std::move(reader), options);
  if (!run) return error_text(run.error());
  std::string text;
  for (;;) {
    auto stepped = (*run)->step();
    if (!stepped) return text + error_text(stepped.error());
    if (*stepped == TableRun::StepEnd::SourceEnded) return text + "end";
    auto batch = (*run)->finish_batch();
    if (!batch) return text + error_text(batch.error());
    text += batch_text(*batch);
  }
}

// Records what it is given and refuses once refuse_at batches have arrived. With refuse_at 3, take
// compares 1 < 3, 2 < 3 and then 3 < 3, which is false; the third batch is already in text by
// then, since the append comes before the count.
class Batches final : public TableBatchConsumer {
 public:
  explicit Batches(std::size_t refuse_at = SIZE_MAX) : refuse_at_(refuse_at) {}
  bool take(ExtractedTable batch, RangeRunControl& control) override {
    control.with_lock([] {});
    text += batch_text(batch);
    return ++taken_ < refuse_at_;
  }
  std::string text;

 private:
  std::size_t refuse_at_;
  std::size_t taken_ = 0;
};

std::string ranged(const std::string& json, const TableRequest& request,
                   std::uint64_t batch_rows, const std::vector<std::uint64_t>& starts,
                   std::size_t workers = 3) {
  StringRangeInput input(json, request.buffer_size);
  LockHost host;
  RangedRunOptions options;
  options.worker_count = workers;
  Batches batches;
  auto end = table_batches_in_ranges(spec_of(request), input, starts, batch_rows, nullptr,
                                     batches, host, options);
  EXPECT_TRUE(end.has_value());
  // Neither of the next two endings is one that serial writes, so a run that fails or gives way
  // does not match the expected text.
  if (!end) return "failed run";
  if (end->gave_way) return batches.text + "gave way";
  if (end->error) return batches.text + error_text(*end->error);
  return batches.text + "end";
}

// Columns whose type changes from one batch to the next: integers that meet a float, a
// string or null, an array field matched several times in some rows of the second half.
std::string records(int count, std::uint64_t seed = 1) {
  std::mt19937_64 random(seed);
  std::string json;
  for (int i = 0; i < count; ++i) {
    std::string v = std::to_string(i);
    // Later conditions override earlier ones, so a row that draws all three ends as null. Each
    // draws its own number whether or not the others hit.
    if (random() % 17 == 0) v = "1.5";
    if (random() % 23 == 0) v = "\"text\"";
    if (random() % 11 == 0) v = "null";
    // The wide gap puts line breaks inside a record, so a newline alone does not mark where a
    // record ends.
    const char* gap = random() % 10 == 0 ? "\n  " : " ";
    // With count 160 a second tag can appear from i = 81 on, as in "tags": [90, 0]; before that
    // the && stops short of random() and no number is drawn.
    json += fmt::format("{{\"id\": {},{}\"v\": {},{}\"tags\": [{}{}]}}\n", i, gap, v, gap, i,
                        i > count / 2 && random() % 7 == 0 ? ", 0" : "");
  }
  return json;
}

struct Case {
  TableRequest request;
  std::uint64_t batch_rows;
};

// The int8 case depends on the input size: records(160) has ids up to 159 and runs past 127, while
// records(120, 4) stops at 119, so there the malformed text has to end the run.
std::vector<Case> cases() {
  const std::vector<ColumnSpec> columns = {{"id", "id"}, {"v", "v"}, {"t", "tags[*]"}};
  return {
      {{.rows = "", .columns = columns, .on_multi = OnMulti::List, .buffer_size = 64}, 7},
      {{.rows = "", .columns = columns, .on_multi = OnMulti::Last, .buffer_size = 200}, 25},
      {{.rows = "", .columns = columns, .buffer_size = 64}, 5},  // fails in the second half
      {{.rows = "", .columns = {{"id", "id"}, {"v", "v"}}, .dtypes = {{"v", "float64"}},
        .buffer_size = 64}, 9},
      {{.rows = "", .columns = {{"id", "id"}}, .dtypes = {{"id", "int8"}}, .buffer_size = 64},
       4},  // an id past 127: the serial Shape error in its batch
      {{.rows = "tags[*]", .columns = {{"x", ""}}, .buffer_size = 100}, 11},
  };
}

void expect_serial_batches(const std::string& json, std::uint64_t seed = 7) {
  for (const Case& c : cases()) {
    const std::string expected = serial(json, c.request, c.batch_rows);
    for (const auto& starts : start_layouts(json, seed)) {
      EXPECT_EQ(ranged(json, c.request, c.batch_rows, starts), expected)
          << c.batch_rows << " rows a batch, " << starts.size() << " ranges";
    }
  }
}

TEST(TableBatchRanges, GivesTheSerialBatchesWhateverTheCuts) {
  expect_serial_batches(records(160));
  const std::string pretty = "{\n \"id\": 1,\n \"v\": \"x\\n}\",\n \"tags\": [1]\n}\n";
  expect_serial_batches(pretty + pretty + "{\"id\": 2, \"v\": null}\n" + pretty);
}

TEST(TableBatchRanges, ErrorsComeAfterTheSerialBatches) {
  const std::string good = records(120, 4);
  // The first newline from the midpoint on may be one that a gap put inside a record. The
  // insertions below are malformed there as well as between records.
  const std::size_t middle = good.find('\n', good.size() / 2) + 1;
  for (const std::string& json : {
           good.substr(0, good.size() - 7),
           good.substr(0, middle) + "]" + good.substr(middle),
           good.substr(0, middle) + "{\n\"v\": [\n1,\n2 3]\n}\n" + good.substr(middle),
       }) {
    expect_serial_batches(json, 31);
  }
}

TEST(TableBatchRanges, ARefusedBatchStopsTheRun) {
  const std::string json = records(100, 2);
  const Case c = cases()[0];
  const std::string all = serial(json, c.request, c.batch_rows);
  for (const auto& starts : start_layouts(json)) {
    StringRangeInput input(json, c.request.buffer_size);
    LockHost host;
    Batches batches(3);
    auto end = table_batches_in_ranges(spec_of(c.request), input, starts, c.batch_rows, nullptr,
                                       batches, host, {});
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->stopped);
    EXPECT_FALSE(end->error.has_value());
    // The refused batch is part of the text, so it too must equal the serial one. An empty string
    // is a prefix of anything, hence the separate check that something arrived.
    EXPECT_TRUE(all.starts_with(batches.text));
    EXPECT_EQ(batches.text.empty(), false);
  }
}

TEST(TableBatchRanges, OneWorkerOrManyGiveTheSameBatches) {
  const std::string json = records(200, 9);
  for (const Case& c : cases()) {
    const std::string expected = serial(json, c.request, c.batch_rows);
    // Layouts 0 and 2 are taken by position, so start_layouts must return at least three.
    const auto layouts = start_layouts(json, 3);
    for (std::size_t workers : {1u, 2u, 8u}) {
      EXPECT_EQ(ranged(json, c.request, c.batch_rows, layouts[0], workers), expected);
      EXPECT_EQ(ranged(json, c.request, c.batch_rows, layouts[2], workers), expected);
    }
  }
}

}  // namespace
}  // namespace jolvan::testing
