// Record batches as Arrow struct arrays, schema copies, the conforming of a later batch's
// columns to the first batch's types, and the Arrow C stream over a batch producer.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

#include "arrow_ffi/array_stream.h"
#include "arrow_ffi/column_shape.h"
#include "arrow_ffi/export_column.h"
#include "arrow_ffi/record_batch.h"
#include "support/memory_reader.h"
#include "table/table_run.h"

namespace jolvan {
namespace {

// The typed columns of one batch over `ndjson`, columns a and b.
ExtractedTable batch_of(std::string_view ndjson) {
  // The buffer size is 1 MiB and step() runs once before finish_batch(), so the helper is meant
  // for sources short enough to be read in one go.
  TableSpec spec;
  spec.columns = {{"a", "a"}, {"b", "b"}};
  auto run = TableRun::start(
      spec, std::make_unique<MemoryReader>(MemoryReader::with_buffer_size(ndjson, 1 << 20)), {});
  EXPECT_TRUE(run.has_value());
  EXPECT_TRUE((*run)->step().has_value());
  auto table = (*run)->finish_batch();
  EXPECT_TRUE(table.has_value());
  return std::move(*table);
}

// Only the columns member is moved from the table, so its names and row count can still be read in
// the same call. The caller owns the returned batch and has to release it.
ExportedBatch export_batch(std::string_view ndjson) {
  ExtractedTable table = batch_of(ndjson);
  auto batch = export_record_batch(table.names, std::move(table.columns), table.rows);
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

TEST(RecordBatch, StructOfTheColumns) {
  // The counters are running totals, so the test compares differences rather than absolute values.
  const ExportCounters before = export_counters();
  ExportedBatch batch = export_batch("{\"a\":1,\"b\":\"x\"}\n{\"a\":2}\n");
  EXPECT_STREQ(batch.schema.format, "+s");
  ASSERT_EQ(batch.schema.n_children, 2);
  EXPECT_STREQ(batch.schema.children[0]->name, "a");
  EXPECT_STREQ(batch.schema.children[0]->format, "l");
  EXPECT_STREQ(batch.schema.children[1]->format, "U");
  EXPECT_EQ(batch.array.length, 2);
  // An Arrow struct has a single buffer of its own, the validity bitmap. It may be null when no
  // row of the struct is null; the values live in the children.
  EXPECT_EQ(batch.array.n_buffers, 1);
  EXPECT_EQ(batch.array.buffers[0], nullptr);
  ASSERT_EQ(batch.array.n_children, 2);
  // The second record has no b, which becomes a null in a column of the same length as a.
  EXPECT_EQ(batch.array.children[1]->null_count, 1);

  // A consumer may move a child out and release it on its own.
  ArrowArray moved = *batch.array.children[0];
  // Moving an Arrow array means copying the struct and clearing release in the source. Without the
  // clearing, release_batch below would free the same child a second time.
  batch.array.children[0]->release = nullptr;
  moved.release(&moved);
  release_batch(batch);
  EXPECT_EQ(batch.array.release, nullptr);
  const ExportCounters after = export_counters();
  // Two columns give a difference of 2, so the enclosing struct adds nothing to the counts.
  EXPECT_EQ(after.exported - before.exported, 2u);
  EXPECT_EQ(after.released - before.released, 2u);
}

TEST(RecordBatch, RefusedColumnFailsTheBatchAndLeaksNothing) {
  const ExportCounters before = export_counters();
  // Column a is int64 throughout and could be exported, while b holds a number and a string and is
  // refused, so the whole batch fails.
  ExtractedTable table = batch_of("{\"a\":1,\"b\":1}\n{\"a\":2,\"b\":\"x\"}\n");
  auto batch = export_record_batch(table.names, std::move(table.columns), table.rows);
  ASSERT_FALSE(batch.has_value());
  EXPECT_TRUE(batch.error().starts_with("column \"b\" holds mixed types")) << batch.error();
  const ExportCounters after = export_counters();
  // The two differences are compared with each other and not with zero, so the check holds whether
  // or not a was exported before b was refused.
  EXPECT_EQ(after.exported - before.exported, after.released - before.released);
}

TEST(RecordBatch, SchemaCopyOutlivesTheOriginal) {
  ExportedBatch batch = export_batch("{\"a\":[1],\"b\":true}\n");
  ArrowSchema copy = copy_schema(batch.schema);
  // The original goes before the checks, so every string and child pointer read below has to
  // belong to the copy.
  release_batch(batch);
  EXPECT_STREQ(copy.format, "+s");
  ASSERT_EQ(copy.n_children, 2);
  EXPECT_STREQ(copy.children[0]->name, "a");
  EXPECT_STREQ(copy.children[0]->format, "+L");
  EXPECT_EQ(copy.children[0]->flags, ARROW_FLAG_NULLABLE);
  EXPECT_STREQ(copy.children[0]->children[0]->name, "item");
  EXPECT_STREQ(copy.children[1]->format, "b");
  copy.release(&copy);
  EXPECT_EQ(copy.release, nullptr);
}

TEST(ColumnShape, LaterBatchesConformToTheFirst) {
  struct Case {
    std::string first;
    std::string later;
    std::string error;  // empty: conforms
  };
  // Widening is accepted only when it loses nothing: 2 fits a float64, but 9007199254740993 is
  // 2^53 + 1, which a float64 cannot hold, so that batch is refused instead of rounded. A column
  // without values takes on the fixed type, while a first batch without values fixes the type to
  // null and refuses later values.
  const std::vector<Case> cases = {
      {"{\"a\":1.5}", "{\"a\":2}", ""},            // int64 widens to float64
      {"{\"a\":\"x\"}", "{}", ""},                 // no value: all null of the fixed type
      {"{\"a\":[1]}", "{}", ""},
      {"{\"a\":1}", "{\"a\":2}", ""},
      {"{\"a\":1}", "{\"a\":2.5}",
       "column \"a\" is int64 in the stream's first batch but float64 in a later one; declare "
       "its type via dtypes= to fix one type for the whole stream"},
      {"{\"a\":1.5}", "{\"a\":9007199254740993}",
       "column \"a\" is float64 in the stream's first batch but int64 in a later one; declare "
       "its type via dtypes= to fix one type for the whole stream"},
      {"{\"a\":[1]}", "{\"a\":[\"x\"]}",
       "column \"a\" is list of int64 in the stream's first batch but list of str in a later "
       "one; declare its type via dtypes= to fix one type for the whole stream"},
      {"{}", "{\"a\":true}",
       "column \"a\" held no value in the stream's first batch, so its type there is null, but "
       "a later batch holds bool values; declare its type via dtypes= to fix one type for the "
       "whole stream"},
  };
  for (const Case& c : cases) {
    // The first batch is a temporary that dies at the end of this statement, so the shape has to
    // stand without it.
    const ColumnShape shape = shape_of(batch_of(c.first).columns[0]);
    ExtractedTable later = batch_of(c.later);
    auto conformed = conform_column("a", later.columns[0], shape);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a result that holds a value.
      EXPECT_TRUE(conformed.has_value()) << c.first << " / " << c.later << ": " << conformed.error();
      // conform_column changes the column in place. Comparing shapes also covers the empty later
      // batch, whose column must now have the first batch's type.
      EXPECT_TRUE(shape_of(later.columns[0]) == shape) << c.first << " / " << c.later;
      auto exported = export_column("a", std::move(later.columns[0]));
      ASSERT_TRUE(exported.has_value());
      EXPECT_EQ(exported->array.length, 1);
      release_exported(*exported);
    } else {
      // An assertion rather than an expectation, because the next line reads error(), which needs
      // a failed result.
      ASSERT_FALSE(conformed.has_value()) << c.first << " / " << c.later;
      EXPECT_EQ(conformed.error(), c.error);
    }
  }
}

TEST(ColumnShape, WidenedIntegersKeepTheirValuesAndNulls) {
  const ColumnShape shape = shape_of(batch_of("{\"a\":0.5}").columns[0]);
  // -9007199254740992 is -2^53, which a float64 holds exactly, so it must survive the widening
  // unchanged.
  ExtractedTable later = batch_of("{\"a\":3}\n{}\n{\"a\":-9007199254740992}\n");
  ASSERT_TRUE(conform_column("a", later.columns[0], shape).has_value());
  const ColumnData& column = later.columns[0];
  EXPECT_EQ(column.kind, ColumnKind::Float);
  EXPECT_EQ(column.floats[0], 3.0);
  // The null row gets NaN in its value slot and still has its validity bit clear; the bit is what
  // marks it as null.
  EXPECT_TRUE(std::isnan(column.floats[1]));
  EXPECT_FALSE(column.validity.is_valid(1));
  EXPECT_EQ(column.floats[2], -9007199254740992.0);
}

// Hands out its batches, then fails when `fail_after` batches have gone.
class TestProducer final : public BatchProducer {
 public:
  // The batches are exported up front, so those not handed out still need releasing when the
  // producer goes.
  TestProducer(std::vector<std::string> batches, std::size_t fail_after)
      : fail_after_(fail_after) {
    for (const std::string& ndjson : batches) batches_.push_back(export_batch(ndjson));
  }
  ~TestProducer() override {
    // Batches already handed out come through here too. next() cleared their array release, so the
    // consumer's arrays are not freed again.
    for (ExportedBatch& batch : batches_) release_batch(batch);
  }
  // The pointer is borrowed from the first batch, so the producer needs at least one batch and
  // must outlive the use of the schema.
  std::expected<const ArrowSchema*, std::string> schema() override { return &batches_[0].schema; }
  std::expected<void, std::string> next(ArrowArray& out) override {
    // Tested before the end, and next_ does not advance, so repeated calls fail again. With
    // fail_after 1, the first call hands out batch 0 and the second fails.
    if (next_ == fail_after_) return std::unexpected("input ended at byte 7");
    // The end is a success that leaves out untouched, so a cleared release in out is what tells
    // the caller that no batch came.
    if (next_ == batches_.size()) return {};
    out = batches_[next_].array;
    // Clearing release hands ownership to the caller; the destructor would otherwise free an array
    // that is in use elsewhere.
    batches_[next_++].array.release = nullptr;
    return {};
  }

 private:
  std::vector<ExportedBatch> batches_;
  std::size_t next_ = 0;
  std::size_t fail_after_;
};

TEST(ArrayStream, SchemaCopiesBatchesThenEnd) {
  ArrowArrayStream stream{};
  // A fail_after of 99 is beyond the two batches, so the stream reaches its end without an error.
  export_array_stream(std::make_unique<TestProducer>(
                          std::vector<std::string>{"{\"a\":1}", "{\"a\":2}\n{\"a\":3}"}, 99),
                      stream);
  // Asking twice, and releasing in between, shows that a consumer's release does not spoil the
  // schema for the next request.
  for (int i = 0; i < 2; ++i) {
    ArrowSchema schema{};
    ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
    EXPECT_STREQ(schema.format, "+s");
    schema.release(&schema);
  }
  std::vector<std::int64_t> lengths;
  for (;;) {
    ArrowArray batch{};
    ASSERT_EQ(stream.get_next(&stream, &batch), 0);
    // The Arrow C stream reports its end as return code 0 with a null release, not as an error
    // code.
    if (batch.release == nullptr) break;
    lengths.push_back(batch.length);
    batch.release(&batch);
  }
  EXPECT_EQ(lengths, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
}

TEST(ArrayStream, FailureIsFinalAndTold) {
  const ExportCounters before = export_counters();
  ArrowArrayStream stream{};
  export_array_stream(
      std::make_unique<TestProducer>(std::vector<std::string>{"{\"a\":1}", "{\"a\":2}"}, 1),
      stream);
  ArrowArray batch{};
  ASSERT_EQ(stream.get_next(&stream, &batch), 0);
  batch.release(&batch);
  EXPECT_EQ(stream.get_next(&stream, &batch), EIO);
  EXPECT_STREQ(stream.get_last_error(&stream), "input ended at byte 7");
  // A failed stream stays failed: the second batch is not served after the error.
  EXPECT_EQ(stream.get_next(&stream, &batch), EIO);
  // Released with a batch never handed out: the producer frees it.
  stream.release(&stream);
  const ExportCounters after = export_counters();
  EXPECT_EQ(after.exported - before.exported, after.released - before.released);
}

TEST(ArrayStream, ReadyBatchesServeTheirBatchOnce) {
  ExportedBatch batch = export_batch("{\"a\":1}\n{\"a\":2}");
  ArrowArrayStream stream{};
  // The schema and array structs are copied with their release callbacks, so ownership passes to
  // ReadyBatches. The local batch must not be released as well.
  export_array_stream(std::make_unique<ReadyBatches>(batch.schema, std::vector<ArrowArray>{batch.array}),
                      stream);
  ArrowArray out{};
  ASSERT_EQ(stream.get_next(&stream, &out), 0);
  EXPECT_EQ(out.length, 2);
  out.release(&out);
  // The stream has one batch, so the second call succeeds and reports the end through a null
  // release.
  ASSERT_EQ(stream.get_next(&stream, &out), 0);
  EXPECT_EQ(out.release, nullptr);
  stream.release(&stream);
}

}  // namespace
}  // namespace jolvan
