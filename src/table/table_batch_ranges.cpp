#include "table/table_batch_ranges.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "run/failure_error.h"
#include "table/row_capture.h"
#include "table/row_store.h"
#include "table/table_engine.h"

namespace jolvan {
namespace {

struct BatchPlan {
  TableQueries queries;
  std::size_t column_count;
  const KernelDescriptor* kernel;
  std::uint64_t serial_buffer;
  std::uint64_t input_size;
};

// The rows one scanned buffer completed.
struct RowSegment {
  RowStore rows;
  bool batch_may_end = false;  // the buffer ends where a buffer of the serial run ends
};

class SegmentPart final : public RangePart {
 public:
  explicit SegmentPart(const BatchPlan& plan)
      : plan_(plan), store_(plan.column_count), row_hook_(store_) {}

  bool build_engine(std::uint64_t start) {
    auto engine = plan_.queries.build_engine(store_, row_hook_, RunMode::Batched, plan_.kernel);
    if (!engine) return false;
    engine_ = std::move(*engine);
    engine_->advance(static_cast<std::size_t>(start));
    return true;
  }

  Engine& engine() override { return *engine_; }
  void after_buffer() override { close_segment(/*at_end=*/false); }

  // The rows completed since the last segment become one; the cells of a row still open stay.
  void close_segment(bool at_end) {
    RowSegment segment{RowStore(plan_.column_count)};
    const std::uint64_t at = engine_->base_offset();
    segment.batch_may_end = at_end || at % plan_.serial_buffer == 0 || at >= plan_.input_size;
    for (std::size_t i = 0; i < plan_.column_count; ++i) {
      RowStoreColumn::CompletedRows completed = store_.columns[i].take_completed_rows();
      segment.rows.columns[i].cells = std::move(completed.cells);
      segment.rows.columns[i].offsets = std::move(completed.offsets);
    }
    segment.rows.rows = std::exchange(store_.rows, 0);
    segment.rows.too_many_cells = store_.too_many_cells;
    segments_.push_back(std::move(segment));
  }

  std::vector<RowSegment>& segments() { return segments_; }

 private:
  const BatchPlan& plan_;
  RowStore store_;
  RowCompletion row_hook_;
  std::unique_ptr<Engine> engine_;
  std::vector<RowSegment> segments_;
};

SegmentPart& segments_of(RangePart& part) { return static_cast<SegmentPart&>(part); }

class BatchRanges final : public RangeClient {
 public:
  BatchRanges(const BatchPlan& plan, const TableSpec& spec, std::uint64_t batch_rows,
              TableBatchConsumer& consumer)
      : plan_(plan), pending_(plan.column_count), dtypes_(column_dtypes(spec)),
        on_multi_(spec.on_multi), batch_rows_(batch_rows), consumer_(consumer) {
    for (const ColumnSpec& column : spec.columns) names_.push_back(column.name);
  }

  std::unique_ptr<RangePart> build_part(std::uint64_t start) const override {
    auto part = std::make_unique<SegmentPart>(plan_);
    if (!part->build_engine(start)) return nullptr;
    return part;
  }

  bool fold(std::unique_ptr<RangePart> tail, std::uint64_t, RangeRunControl& control) override {
    return replay(segments_of(*tail), control);
  }

  void fail(RangePart& tail, SourceFailure failure) override {
    if (std::holds_alternative<OutOfMemory>(failure)) {
      out_of_memory_ = true;
      return;
    }
    // The batches finished before the failure are taken; the rows after the last one are not.
    if (replay(segments_of(tail), *control_)) return;
    end_.error = run_error_of(failure);
  }

  void finish(RangePart& tail) override {
    SegmentPart& part = segments_of(tail);
    part.close_segment(/*at_end=*/true);  // rows the end of input completed
    if (replay(part, *control_)) return;
    // The last batch holds whatever rows are left.
    if (pending_.rows > 0) close_batch(*control_);
  }

  void took_range(RangePart&, RangeRunControl& control) override { control_ = &control; }

  bool out_of_memory() const { return out_of_memory_; }
  TableBatchesEnd take_end() { return std::move(end_); }

 private:
  // Takes the segments of `part` in order; true when the run ended.
  bool replay(SegmentPart& part, RangeRunControl& control) {
    for (RowSegment& segment : part.segments()) {
      pending_.append_rows(segment.rows);
      if (pending_.too_many_cells) {
        // The serial run refuses this batch for its cells, at a row only it can tell.
        end_.gave_way = true;
        return true;
      }
      if (segment.batch_may_end && pending_.rows >= batch_rows_ && close_batch(control)) {
        return true;
      }
    }
    part.segments().clear();
    return false;
  }

  // The serial run finishes a batch here; true when the run ends with it.
  bool close_batch(RangeRunControl& control) {
    const std::uint64_t rows = std::exchange(pending_.rows, 0);
    auto batch = type_stored_rows(pending_, rows, names_, dtypes_, on_multi_);
    if (!batch) {
      end_.error = std::move(batch.error());
      return true;
    }
    if (!consumer_.take(std::move(*batch), control)) {
      end_.stopped = true;
      return true;
    }
    return false;
  }

  const BatchPlan& plan_;
  RowStore pending_;  // the batch the serial run is filling
  std::vector<std::string> names_;
  std::vector<DtypeWord> dtypes_;
  OnMulti on_multi_;
  std::uint64_t batch_rows_;
  TableBatchConsumer& consumer_;
  RangeRunControl* control_ = nullptr;
  TableBatchesEnd end_;
  bool out_of_memory_ = false;
};

}  // namespace

std::expected<TableBatchesEnd, MultiSourceFailure> table_batches_in_ranges(
    const TableSpec& spec, const RangeInput& input, std::span<const std::uint64_t> starts,
    std::uint64_t batch_rows, const KernelDescriptor* kernel, TableBatchConsumer& consumer,
    Host& host, const RangedRunOptions& options) {
  auto queries = TableQueries::compile(spec);
  if (!queries) return TableBatchesEnd{std::move(queries.error())};
  const BatchPlan plan{std::move(*queries), spec.columns.size(), kernel,
                       std::max<std::uint64_t>(input.serial_buffer_size(), 1), input.size()};
  BatchRanges client(plan, spec, batch_rows, consumer);
  if (auto run = run_range_parts(input, starts, client, host, options); !run) {
    return std::unexpected(std::move(run.error()));
  }
  if (client.out_of_memory()) return std::unexpected(OutOfMemory{});
  return client.take_end();
}

}  // namespace jolvan
