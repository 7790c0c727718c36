#include "run/range_workers.h"

#include <algorithm>
#include <new>
#include <system_error>
#include <utility>

namespace jolvan {

RangeQueue::RangeQueue(const RangeInput& input, std::span<const std::uint64_t> starts,
                       const RangeClient& client, std::size_t ahead)
    : input_(input), starts_(starts), client_(client), ahead_(std::max<std::size_t>(ahead, 1)),
      scanned_(starts.size()) {}

std::uint64_t RangeQueue::range_end(std::size_t range) const {
  return range + 1 < starts_.size() ? starts_[range + 1] : input_.size();
}

void RangeQueue::start_workers(std::size_t count) {
  workers_.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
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
}

void RangeQueue::join_workers() {
  for (std::thread& worker : workers_) worker.join();
  workers_.clear();
}

std::unique_ptr<RangeScan> RangeQueue::take_scanned(std::size_t range) {
  std::lock_guard lock(mutex_);
  return std::move(scanned_[range]);
}

void RangeQueue::merged_through(std::size_t range) {
  {
    std::lock_guard lock(mutex_);
    merged_ = range;
  }
  room_.notify_all();
}

std::optional<std::size_t> RangeQueue::take_range() {
  std::unique_lock lock(mutex_);
  room_.wait(lock, [&] {
    return stopping_ || next_range_ >= starts_.size() || next_range_ < merged_ + ahead_;
  });
  if (stopping_ || next_range_ >= starts_.size()) return std::nullopt;
  return next_range_++;
}

void RangeQueue::worker_loop() {
  // Nothing may leave a worker thread: a failed allocation aborts the whole run.
  try {
    std::vector<std::uint8_t> scratch;
    while (const std::optional<std::size_t> range = take_range()) {
      auto scan = std::make_unique<RangeScan>();
      scan->start = starts_[*range];
      scan->end = range_end(*range);
      scan->part = client_.build_part(scan->start);
      if (scan->part) {
        scan->stopped = !scan_byte_range(*scan->part, input_, scan->start, scan->end, scratch,
                                         abort_, scan->failure);
      } else {
        scan->failure = OutOfMemory{};
      }
      {
        std::lock_guard lock(mutex_);
        scanned_[*range] = std::move(scan);
      }
      finished_.send(*range);
    }
  } catch (const std::bad_alloc&) {
    out_of_memory_.store(true, std::memory_order_release);
    abort();
  }
  finished_.drop_sender();
}

}  // namespace jolvan
