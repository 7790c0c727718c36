#include "run/range_merge.h"

#include <algorithm>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "run/range_scan.h"
#include "run/range_workers.h"

namespace jolvan {
namespace {

using Clock = std::chrono::steady_clock;

// After this many wrong cuts in a row the cuts are taken to be wrong throughout (one large
// document): the workers stop, and the calling thread scans the rest alone.
constexpr std::size_t kWrongCutsBeforeSerial = 2;

// The calling thread's side: merges the ranges in order, scans across wrong cuts, and serves
// the host. The client holds the results of every byte before the tail's start; the tail is the
// part that goes on from the last valid cut.
class RangeMerger final : public RangeRunControl {
 public:
  RangeMerger(RangeQueue& queue, RangeClient& client, Host& host, const RangedRunOptions& options,
              ByteRange first)
      : queue_(queue), client_(client), host_(host), options_(options), upcoming_(first),
        last_signal_check_(Clock::now()) {}

  // Merges until the client holds its answer or the run fails; then stops every worker and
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
  bool answered() const { return answered_; }

  void with_lock(const std::function<void()>& action) override {
    host_.acquire_lock();
    lock_held_ = true;
    action();
    lock_held_ = false;
    host_.release_lock();
  }

  bool check_signals() override {
    last_signal_check_ = Clock::now();
    auto checked = host_.check_signals();
    if (checked) return true;
    abort_with(std::move(checked.error()));
    return false;
  }

  void abort_with(HostError error) override {
    if (!failure_) failure_ = std::move(error);
    queue_.abort();
  }

 private:
  bool done() const { return answered_ || failure_ || out_of_memory_ || queue_.out_of_memory(); }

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
      answered_ = client_.fold(std::move(tail_), upcoming_.start, *this);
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
    if (!range->part) {
      out_of_memory_ = true;
      return;
    }
    if (options_.stats) ++options_.stats->merged;
    tail_ = std::move(range->part);
    after_range(std::move(range->failure));
  }

  // The tail scans the next range's bytes itself, with the lock given up meanwhile.
  void rescan_with_tail() {
    if (options_.stats) ++options_.stats->rescanned;
    std::optional<SourceFailure> failure;
    if (!tail_) {
      tail_ = client_.build_part(upcoming_.start);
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
    client_.took_range(*tail_, *this);
    if (done()) return;
    if (failure) {
      client_.fail(*tail_, std::move(*failure));
      answered_ = true;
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

  void finish_at_end() {
    auto finished = tail_->engine().finish_end_of_input();
    if (finished) {
      client_.finish(*tail_);
    } else {
      client_.fail(*tail_, failure_at_end(finished.error()));
    }
    answered_ = true;
  }

  RangeQueue& queue_;
  RangeClient& client_;
  Host& host_;
  const RangedRunOptions& options_;
  std::unique_ptr<RangePart> tail_;
  std::size_t next_ = 0;  // the next range to merge
  ByteRange upcoming_;    // its bytes
  std::size_t wrong_cuts_ = 0;
  Clock::time_point last_signal_check_;
  std::vector<std::uint8_t> scratch_;
  const std::atomic<bool> no_abort_{false};
  std::optional<HostError> failure_;
  bool answered_ = false;
  bool out_of_memory_ = false;
  bool workers_gone_ = false;
  bool lock_held_ = false;
};

}  // namespace

std::expected<void, MultiSourceFailure> run_range_parts(RangeSource& source,
                                                        RangeClient& client, Host& host,
                                                        const RangedRunOptions& options) {
  const std::optional<ByteRange> first = source.range(0);
  if (!first) return std::unexpected(InternalError{"a ranged run needs a first range"});
  const std::size_t workers = std::max<std::size_t>(options.worker_count, 1);
  RangeQueue queue(source, client, 2 * workers);
  RangeMerger merger(queue, client, host, options, *first);
  host.release_lock();
  queue.start_workers(workers);
  merger.serve();
  queue.join_workers();
  host.acquire_lock();

  if (merger.failure()) return std::unexpected(*merger.failure());
  if (merger.out_of_memory()) return std::unexpected(OutOfMemory{});
  if (!merger.answered()) {
    return std::unexpected(InternalError{"a ranged run ended without a result"});
  }
  return {};
}

std::expected<void, MultiSourceFailure> run_range_parts(const RangeInput& input,
                                                        std::span<const std::uint64_t> starts,
                                                        RangeClient& client, Host& host,
                                                        const RangedRunOptions& options) {
  if (starts.empty()) return std::unexpected(InternalError{"a ranged run needs a first range"});
  PlannedRanges ranges(input, std::vector<std::uint64_t>(starts.begin(), starts.end()));
  RangedRunOptions clamped = options;
  clamped.worker_count = std::clamp<std::size_t>(options.worker_count, 1, starts.size());
  return run_range_parts(ranges, client, host, clamped);
}

}  // namespace jolvan
