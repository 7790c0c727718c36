// The worker side of a ranged run: the queue of ranges the workers take in order (never more
// than a few ahead of the merge, so memory stays bounded), the slots their scans are left in,
// and the worker threads themselves.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "run/multi_source_channel.h"
#include "run/range_scan.h"
#include "source/range_source.h"

namespace jolvan {

class RangeQueue {
 public:
  // `ahead`: how many ranges past the last merged one may be scanned or waiting at once.
  RangeQueue(RangeSource& source, const RangeClient& client, std::size_t ahead);

  // Range `range`, once the source knows it; nothing past the last range.
  std::optional<ByteRange> range(std::size_t range) { return source_.range(range); }
  const RangeInput& input() const { return source_.input(); }

  // Starts up to `count` workers (fewer when the system refuses threads).
  void start_workers(std::size_t count);
  std::size_t worker_count() const { return workers_.size(); }
  // Stops handing out ranges; workers finish the range they scan and exit.
  void stop_workers();
  // Stops the workers in the middle of their ranges, at their next buffer, and the source.
  void abort();
  const std::atomic<bool>& aborted() const { return abort_; }
  void join_workers();

  // The scan of `range` once a worker has left it (taking it out), else null.
  std::unique_ptr<RangeScan> take_scanned(std::size_t range);
  // Whether no worker will leave a scan of `range`: the workers were stopped before one began
  // it (a worker may still be waiting for the source to cut it).
  bool abandoned(std::size_t range);
  // Every range before `range` is merged: room for more scans ahead, and their bytes may go.
  void merged_through(std::size_t range);
  // Workers send the index of every range they finish; the channel tells when all are gone.
  MessageChannel<std::size_t>& finished() { return finished_; }
  // A worker ran out of memory (it aborted the run).
  bool out_of_memory() const { return out_of_memory_.load(std::memory_order_acquire); }

 private:
  struct Taken {
    std::size_t index = 0;
    ByteRange range;
  };
  std::optional<Taken> take_range();
  void worker_loop();

  RangeSource& source_;
  const RangeClient& client_;
  std::size_t ahead_;

  std::mutex mutex_;
  std::condition_variable room_;
  std::size_t next_range_ = 0;  // guarded
  std::size_t merged_ = 0;      // guarded
  bool stopping_ = false;       // guarded
  bool ranges_ended_ = false;  // guarded: a worker asked for a range past the last
  std::vector<std::unique_ptr<RangeScan>> scanned_;  // guarded
  std::vector<std::size_t> scanning_;  // guarded: the ranges workers are scanning

  std::atomic<bool> abort_{false};
  std::atomic<bool> out_of_memory_{false};
  MessageChannel<std::size_t> finished_;
  std::vector<std::thread> workers_;
};

}  // namespace jolvan
