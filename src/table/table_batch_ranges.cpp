#include "table/table_batch_ranges.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "run/failure_error.h"
#include "table/row_capture.h"
#include "table/row_store.h"
#include "table/table_engine.h"
#include "threads/thread_start.h"
#include "table/rows_part.h"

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

class SegmentPart final : public RowsPart {
 public:
  explicit SegmentPart(const BatchPlan& plan)
      : RowsPart(plan.column_count), plan_(plan) {}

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
  std::vector<RowSegment> segments_;
};

SegmentPart& segments_of(RangePart& part) { return static_cast<SegmentPart&>(part); }

// Typing a batch costs more than scanning its bytes, and batches are typed each on its own: so
// finished batches are typed on threads of their own while the ranges after them are merged,
// and handed back strictly in order.
class BatchTyping {
 public:
  struct Typed {
    std::expected<ExtractedTable, RunError> table;
    bool out_of_memory = false;
  };

  BatchTyping(std::size_t threads, const std::vector<std::string>& names,
              const std::vector<DtypeWord>& dtypes, OnMulti on_multi)
      : names_(names), dtypes_(dtypes), on_multi_(on_multi), capacity_(threads + 1) {
    try {
      for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Fewer threads (none: each batch is typed when it is taken).
    }
  }

  ~BatchTyping() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  BatchTyping(const BatchTyping&) = delete;
  BatchTyping& operator=(const BatchTyping&) = delete;

  // Queues the first `rows` rows of `store` (which holds no row still open).
  void submit(RowStore store, std::uint64_t rows) {
    auto job = std::make_shared<Job>(std::move(store), rows);
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
  }

  bool empty() {
    const std::lock_guard lock(mutex_);
    return jobs_.empty();
  }

  // Whether the oldest batch should be taken now: it is typed, or too many wait.
  bool oldest_due() {
    const std::lock_guard lock(mutex_);
    return !jobs_.empty() && (jobs_.front()->typed.has_value() || jobs_.size() >= capacity_);
  }

  // The oldest batch, typed; waits for it. Call only when some batch is queued.
  Typed take_oldest() {
    std::unique_lock lock(mutex_);
    std::shared_ptr<Job> job = jobs_.front();
    jobs_.pop_front();
    if (!job->started) {
      // No thread has begun it: typed here.
      job->started = true;
      lock.unlock();
      type(*job);
      return std::move(*job->typed);
    }
    changed_.wait(lock, [&] { return job->typed.has_value(); });
    return std::move(*job->typed);
  }

 private:
  struct Job {
    Job(RowStore store, std::uint64_t count) : rows(std::move(store)), row_count(count) {}
    RowStore rows;
    std::uint64_t row_count;
    bool started = false;         // guarded
    std::optional<Typed> typed;   // guarded
  };

  void type(Job& job) {
    Typed typed{std::unexpected(RunError{})};
    try {
      typed.table = type_stored_rows(job.rows, job.row_count, names_, dtypes_, on_multi_);
    } catch (const std::bad_alloc&) {
      typed.out_of_memory = true;
    }
    const std::lock_guard lock(mutex_);
    job.typed = std::move(typed);
  }

  void work() {
    prepare_thread_for_failures();
    for (;;) {
      std::shared_ptr<Job> job;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || next_unstarted() != nullptr; });
        if (stopping_) return;
        job = next_unstarted();
        job->started = true;
      }
      type(*job);
      changed_.notify_all();
    }
  }

  // With the lock held.
  std::shared_ptr<Job> next_unstarted() const {
    for (const std::shared_ptr<Job>& job : jobs_) {
      if (!job->started) return job;
    }
    return nullptr;
  }

  const std::vector<std::string>& names_;
  const std::vector<DtypeWord>& dtypes_;
  OnMulti on_multi_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<Job>> jobs_;  // guarded: in batch order
  bool stopping_ = false;                  // guarded
  std::vector<std::thread> threads_;
};

std::vector<std::string> column_names(const TableSpec& spec) {
  std::vector<std::string> names;
  for (const ColumnSpec& column : spec.columns) names.push_back(column.name);
  return names;
}

class BatchRanges final : public RangeClient {
 public:
  BatchRanges(const BatchPlan& plan, const TableSpec& spec, std::uint64_t batch_rows,
              TableBatchConsumer& consumer, std::size_t typing_threads)
      : plan_(plan), pending_(plan.column_count), names_(column_names(spec)),
        dtypes_(column_dtypes(spec)), batch_rows_(batch_rows), consumer_(consumer),
        typing_(typing_threads, names_, dtypes_, spec.on_multi) {}

  std::unique_ptr<RangePart> build_part(std::uint64_t start) const override {
    auto part = std::make_unique<SegmentPart>(plan_);
    if (!part->build_engine(plan_.queries, plan_.kernel, start)) return nullptr;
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
    if (replay(segments_of(tail), *control_) || deliver(*control_, /*all=*/true)) return;
    end_.error = run_error_of(failure);
  }

  void finish(RangePart& tail) override {
    SegmentPart& part = segments_of(tail);
    part.close_segment(/*at_end=*/true);  // rows the end of input completed
    if (replay(part, *control_)) return;
    // The last batch holds whatever rows are left.
    if (pending_.rows > 0 && close_batch(*control_)) return;
    deliver(*control_, /*all=*/true);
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

  // The serial run finishes a batch here: it is queued for typing. True when the run ends
  // (with this batch or an earlier one).
  bool close_batch(RangeRunControl& control) {
    const std::uint64_t rows = std::exchange(pending_.rows, 0);
    typing_.submit(std::exchange(pending_, RowStore(plan_.column_count)), rows);
    return deliver(control, /*all=*/false);
  }

  // Hands the consumer the typed batches at the head of the queue (every queued one when
  // `all`), in order; the first that fails its typing ends the run with its error, as it does
  // the serial run. True when the run ends.
  bool deliver(RangeRunControl& control, bool all) {
    while (all ? !typing_.empty() : typing_.oldest_due()) {
      BatchTyping::Typed typed = typing_.take_oldest();
      if (typed.out_of_memory) {
        out_of_memory_ = true;
        return true;
      }
      if (!typed.table) {
        end_.error = std::move(typed.table.error());
        return true;
      }
      if (!consumer_.take(std::move(*typed.table), control)) {
        end_.stopped = true;
        return true;
      }
    }
    return false;
  }

  const BatchPlan& plan_;
  RowStore pending_;  // the batch the serial run is filling
  const std::vector<std::string> names_;
  const std::vector<DtypeWord> dtypes_;
  std::uint64_t batch_rows_;
  TableBatchConsumer& consumer_;
  // The merger's control, handed over by took_range before every fail and finish.
  RangeRunControl* control_ = nullptr;
  TableBatchesEnd end_;
  bool out_of_memory_ = false;
  BatchTyping typing_;  // last: its threads stop before the rest goes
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
  // Typing threads beside the range workers: about one for two workers, and a few at most.
  const std::size_t typing_threads = std::clamp<std::size_t>(options.worker_count / 2, 1, 4);
  BatchRanges client(plan, spec, batch_rows, consumer, typing_threads);
  if (auto run = run_range_parts(input, starts, client, host, options); !run) {
    return std::unexpected(std::move(run.error()));
  }
  if (client.out_of_memory()) return std::unexpected(OutOfMemory{});
  return client.take_end();
}

}  // namespace jolvan
