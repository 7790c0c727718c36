#include "run/ranged_run.h"

#include <algorithm>
#include <new>
#include <utility>

#include "accumulate/accumulator_merge.h"
#include "run/range_scan.h"
#include "run/range_workers.h"

namespace jolvan {
namespace {

using Clock = std::chrono::steady_clock;

// After this many wrong cuts in a row the cuts are taken to be wrong throughout (one large
// document): the workers stop, and the calling thread scans the rest alone.
constexpr std::size_t kWrongCutsBeforeSerial = 2;

// The calling thread's side: merges the ranges in order, scans across wrong cuts, and serves
// the host. `merged` holds the results of every byte before the tail's start; the tail is the
// scan that goes on from the last valid cut.
class RangeMerger {
 public:
  RangeMerger(RangeQueue& queue, RangedRunHost& host, const RangedRunOptions& options,
              AccumulatorScan& merged, ByteRange first)
      : queue_(queue), host_(host), options_(options), merged_(merged), upcoming_(first),
        last_signal_check_(Clock::now()) {}

  // Merges until the source's result is known or the run fails; then stops every worker and
  // waits until all of them are gone.
  void serve() {
    try {
      merge_all();
    } catch (const std::bad_alloc&) {
      if (lock_held_) host_.release_lock();
      lock_held_ = false;
      out_of_memory_ = true;
    }
    queue_.abort();
    while (!workers_gone_) {
      if (queue_.finished().receive_until(Clock::now() + options_.signal_check_period).status ==
          MessageChannel<std::size_t>::Status::SendersGone) {
        workers_gone_ = true;
      }
    }
  }

  bool out_of_memory() const { return out_of_memory_ || queue_.out_of_memory(); }
  const std::optional<HostError>& failure() const { return failure_; }
  std::optional<SourceResult>& result() { return result_; }

 private:
  bool done() const { return result_ || failure_ || out_of_memory_ || queue_.out_of_memory(); }

  void merge_all() {
    while (!done()) {
      if (std::unique_ptr<RangeScan> range = queue_.take_scanned(next_)) {
        take(std::move(range));
      } else if (workers_gone_ || queue_.abandoned(next_)) {
        // No worker will scan it (they stopped): the tail goes on through it here.
        rescan_with_tail();
      } else {
        wait_for_a_worker();
      }
    }
  }

  void wait_for_a_worker() {
    const auto received =
        queue_.finished().receive_until(Clock::now() + options_.signal_check_period);
    switch (received.status) {
      case MessageChannel<std::size_t>::Status::SendersGone:
        workers_gone_ = true;
        break;
      case MessageChannel<std::size_t>::Status::TimedOut:
        with_lock([&] { check_signals(); });
        break;
      case MessageChannel<std::size_t>::Status::Message:
        break;
    }
  }

  // The next range in order, as a worker scanned it.
  void take(std::unique_ptr<RangeScan> range) {
    if (!tail_) {
      accept(std::move(range));
    } else if (tail_->engine().at_clean_boundary()) {
      wrong_cuts_ = 0;
      fold_tail();
      if (done()) return;
      accept(std::move(range));
    } else {
      // The cut was wrong: what the worker found there (errors included) means nothing.
      if (++wrong_cuts_ >= kWrongCutsBeforeSerial) queue_.stop_workers();
      range.reset();
      rescan_with_tail();
    }
  }

  void accept(std::unique_ptr<RangeScan> range) {
    if (!range->scan) {
      out_of_memory_ = true;
      return;
    }
    if (options_.stats) ++options_.stats->merged;
    tail_ = std::move(range->scan);
    after_range(std::move(range->failure));
  }

  // The tail scans the next range's bytes itself, with the lock given up meanwhile.
  void rescan_with_tail() {
    if (options_.stats) ++options_.stats->rescanned;
    std::optional<SourceFailure> failure;
    if (!tail_) {
      tail_ = build_range_scan(queue_.plan(), upcoming_.start);
      if (!tail_) {
        out_of_memory_ = true;
        return;
      }
    }
    scan_byte_range(*tail_, queue_.input(), upcoming_.start, upcoming_.end, scratch_, no_abort_,
                    failure);
    after_range(std::move(failure));
  }

  void after_range(std::optional<SourceFailure> failure) {
    queue_.merged_through(++next_);
    deliver_tail_values();
    if (done()) return;
    if (failure) {
      fail(std::move(*failure));
      return;
    }
    // The source may still be cutting the next range (or find there is none).
    const std::optional<ByteRange> upcoming = queue_.range(next_);
    if (done()) return;
    if (!upcoming) {
      finish_at_end();
      return;
    }
    upcoming_ = *upcoming;
    if (Clock::now() - last_signal_check_ >= options_.signal_check_period) {
      with_lock([&] { check_signals(); });
    }
  }

  // Hands the tail's queued values to the host, without the distinct values seen before it.
  void deliver_tail_values() {
    drop_values_seen_earlier(tail_->sinks(), merged_.sinks());
    std::vector<StreamValues> streams = tail_->take_queued_values();
    if (streams.empty()) return;
    with_lock([&] {
      if (auto delivered = host_.deliver_values(streams); !delivered) {
        abort_with(std::move(delivered.error()));
      }
    });
  }

  // The tail ended at a valid cut: its results join the merged ones, and progress is reported
  // when an interval of bytes has been merged since the last report.
  void fold_tail() {
    deliver_tail_values();
    if (done()) return;
    merge_later_sinks(merged_.sinks(), tail_->sinks());
    tail_.reset();
    const std::uint64_t merged_bytes = upcoming_.start;
    if (!options_.progress_interval || merged_bytes - last_report_ < *options_.progress_interval) {
      return;
    }
    last_report_ = merged_bytes;
    with_lock([&] {
      if (!check_signals()) return;
      auto stop = host_.report_progress(merged_bytes, merged_.snapshot(merged_bytes));
      if (!stop) {
        abort_with(std::move(stop.error()));
      } else if (*stop) {
        result_ = SourceResult{merged_.snapshot(merged_bytes), merged_bytes, std::nullopt};
      }
    });
  }

  void fail(SourceFailure failure) {
    if (std::holds_alternative<OutOfMemory>(failure)) {
      result_ = SourceResult{{}, {}, OutOfMemory{}};
      return;
    }
    // The partial results: every merged byte and the failing scan's, up to the failure.
    merge_later_sinks(merged_.sinks(), tail_->sinks());
    result_ = SourceResult{merged_.snapshot(std::nullopt), std::nullopt, std::move(failure)};
  }

  // Values queued while finishing (an atom the input ended in) are not delivered: the input
  // then always fails, as in the serial loop, which delivers before it finishes.
  void finish_at_end() {
    auto finished = tail_->engine().finish_end_of_input();
    if (!finished) {
      fail(failure_at_end(finished.error()));
      return;
    }
    merge_later_sinks(merged_.sinks(), tail_->sinks());
    result_ = SourceResult{merged_.snapshot(std::nullopt), std::nullopt, std::nullopt};
  }

  template <typename Action>
  void with_lock(Action action) {
    host_.acquire_lock();
    lock_held_ = true;
    action();
    lock_held_ = false;
    host_.release_lock();
  }

  // With the lock held. False when a signal handler failed, which aborts the run.
  bool check_signals() {
    last_signal_check_ = Clock::now();
    auto checked = host_.check_signals();
    if (checked) return true;
    abort_with(std::move(checked.error()));
    return false;
  }

  void abort_with(HostError error) {
    if (!failure_) failure_ = std::move(error);
    queue_.abort();
  }

  RangeQueue& queue_;
  RangedRunHost& host_;
  const RangedRunOptions& options_;
  AccumulatorScan& merged_;
  std::unique_ptr<AccumulatorScan> tail_;
  std::size_t next_ = 0;  // the next range to merge
  ByteRange upcoming_;    // its bytes
  std::size_t wrong_cuts_ = 0;
  std::uint64_t last_report_ = 0;
  Clock::time_point last_signal_check_;
  std::vector<std::uint8_t> scratch_;
  const std::atomic<bool> no_abort_{false};
  std::optional<HostError> failure_;
  std::optional<SourceResult> result_;
  bool out_of_memory_ = false;
  bool workers_gone_ = false;
  bool lock_held_ = false;
};

}  // namespace

bool reads_whole_input(const ScanPlan& plan) {
  if (plan.limit) return false;
  return std::none_of(plan.accumulators.begin(), plan.accumulators.end(), [](const auto& specs) {
    return !specs.empty() && std::all_of(specs.begin(), specs.end(), [](const AccumulatorSpec& s) {
      return s.kind == AccumulatorKind::Exists;
    });
  });
}

std::expected<SourceResult, MultiSourceFailure> run_ranges(RangeSource& source,
                                                           const ScanPlan& plan,
                                                           RangedRunHost& host,
                                                           const RangedRunOptions& options) {
  ScanPlan batched = plan;
  batched.mode = RunMode::Batched;  // each worker is one thread
  auto merged = AccumulatorScan::build(batched);
  if (!merged) return std::unexpected(std::move(merged.error()));
  const std::optional<ByteRange> first = source.range(0);
  if (!first) return std::unexpected(InternalError{"a ranged run needs a first range"});

  const std::size_t workers = std::max<std::size_t>(options.worker_count, 1);
  RangeQueue queue(source, batched, 2 * workers);
  RangeMerger merger(queue, host, options, *merged, *first);
  host.release_lock();
  queue.start_workers(workers);
  merger.serve();
  queue.join_workers();
  host.acquire_lock();

  if (merger.failure()) return std::unexpected(*merger.failure());
  if (merger.out_of_memory()) return std::unexpected(OutOfMemory{});
  if (!merger.result()) return std::unexpected(InternalError{"a ranged run ended without a result"});
  return std::move(*merger.result());
}

std::expected<SourceResult, MultiSourceFailure> run_ranges(const RangeInput& input,
                                                           std::span<const std::uint64_t> starts,
                                                           const ScanPlan& plan,
                                                           RangedRunHost& host,
                                                           const RangedRunOptions& options) {
  PlannedRanges ranges(input, std::vector<std::uint64_t>(starts.begin(), starts.end()));
  RangedRunOptions clamped = options;
  clamped.worker_count = std::clamp<std::size_t>(options.worker_count, 1,
                                                 std::max<std::size_t>(starts.size(), 1));
  return run_ranges(ranges, plan, host, clamped);
}

}  // namespace jolvan
