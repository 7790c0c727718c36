/*
 * Worker threads take range numbers in increasing order, scan each range with its own part and
 * leave the result in the slot of that number, so the merging thread can collect in order what
 * finishes out of order. One mutex guards the counters, the slots and the list of ranges being
 * scanned. A worker's last act is to drop its sender, so the channel also tells the merger when no
 * worker is left.
 */
#include "run/range_workers.h"
#include "threads/thread_start.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace jolvan {

RangeQueue::RangeQueue(RangeSource& source, const RangeClient& client, std::size_t ahead)
    : source_(source), client_(client), ahead_(std::max<std::size_t>(ahead, 1)) {}

void RangeQueue::start_workers(std::size_t count) {
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Counted before the thread exists, since the worker drops it itself and may end at once. If
    // the thread can't start, it is dropped here and the run goes on with fewer workers.
    finished_.add_sender();
    try {
      workers_.emplace_back(&RangeQueue::worker_loop, this);
    } catch (const std::system_error&) {
      finished_.drop_sender();
      break;
    } catch (const std::bad_alloc&) {
      finished_.drop_sender();
      break;
    }
  }
}

void RangeQueue::stop_workers() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  room_.notify_all();
}

void RangeQueue::abort() {
  abort_.store(true, std::memory_order_release);
  stop_workers();
  source_.stop();
}

void RangeQueue::join_workers() {
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

std::unique_ptr<RangeScan> RangeQueue::take_scanned(std::size_t range) {
  std::lock_guard lock(mutex_);
  if (range >= scanned_.size()) return nullptr;
  return std::move(scanned_[range]);
}

bool RangeQueue::abandoned(std::size_t range) {
  std::lock_guard lock(mutex_);
  if (!stopping_ || (range < scanned_.size() && scanned_[range])) return false;
  // Final once true: a worker still waiting for its range's bytes sees stopping_ under the lock
  // and gives up.
  return std::find(scanning_.begin(), scanning_.end(), range) == scanning_.end();
}

void RangeQueue::merged_through(std::size_t range) {
  {
    std::lock_guard lock(mutex_);
    merged_ = range;
  }
  source_.release_before(range);
  room_.notify_all();
}

std::optional<RangeQueue::Taken> RangeQueue::take_range() {
  std::size_t index = 0;
  {
    std::unique_lock lock(mutex_);
    // With merged_ at 1 and ahead_ at 4, ranges up to 4 are handed out; range 5 waits until
    // merged_ is 2.
    room_.wait(lock, [&] { return stopping_ || ranges_ended_ || next_range_ < merged_ + ahead_; });
    if (stopping_ || ranges_ended_) return std::nullopt;
    index = next_range_++;
  }
  // A decoded source may still be decoding the range.
  const std::optional<ByteRange> range = source_.range(index);
  std::lock_guard lock(mutex_);
  if (!range) {
    ranges_ended_ = true;
    room_.notify_all();
    return std::nullopt;
  }
  // Stopped meanwhile: the merger scans the range itself.
  if (stopping_) return std::nullopt;
  scanning_.push_back(index);
  return Taken{index, *range};
}

void RangeQueue::worker_loop() {
  prepare_thread_for_failures();
  // Nothing may leave a worker thread: a failed allocation aborts the whole run.
  try {
    std::vector<std::uint8_t> scratch;
    while (const std::optional<Taken> taken = take_range()) {
      auto scan = std::make_unique<RangeScan>();
      scan->start = taken->range.start;
      scan->end = taken->range.end;
      scan->part = client_.build_part(scan->start);
      if (scan->part) {
        scan->stopped = !scan_byte_range(*scan->part, source_.input(), scan->start, scan->end,
                                         scratch, abort_, scan->failure);
      } else {
        scan->failure = OutOfMemory{};
      }
      {
        std::lock_guard lock(mutex_);
        // If range 3 finishes first, slots 0 to 2 stay null, which take_scanned reports as not
        // ready.
        if (scanned_.size() <= taken->index) scanned_.resize(taken->index + 1);
        scanned_[taken->index] = std::move(scan);
        // Under the same lock as the store, or abandoned could find the range in neither place and
        // have it scanned twice.
        std::erase(scanning_, taken->index);
      }
      finished_.send(taken->index);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory_.store(true, std::memory_order_release);
    abort();
  }
  finished_.drop_sender();
}

}  // namespace jolvan
