/*
 * Shares tasks among threads through one atomic counter: each fetch_add hands out an index that no
 * other thread gets. Running out of memory sets a shared flag, which stops further tasks from
 * being taken but lets running ones finish. The queue lives on the caller's stack, so every helper
 * is joined before it goes away.
 */
#include "threads/parallel_tasks.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "threads/thread_start.h"

namespace jolvan {
namespace {

struct TaskQueue {
  std::size_t count;
  const std::function<void(std::size_t)>& task;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> out_of_memory{false};

  void work() {
    try {
      for (;;) {
        if (out_of_memory.load(std::memory_order_relaxed)) return;
        const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
        if (index >= count) return;
        task(index);
      }
    } catch (const std::bad_alloc&) {
      out_of_memory.store(true, std::memory_order_relaxed);
    }
  }
};

}  // namespace

void run_parallel_tasks(std::size_t count, std::size_t threads,
                        const std::function<void(std::size_t)>& task) {
  TaskQueue queue{count, task};
  // The caller is one of the threads: 8 tasks on 3 threads need 2 helpers, and no tasks need none.
  const std::size_t helpers = std::min(count, std::max<std::size_t>(threads, 1)) - (count != 0);
  std::vector<std::thread> started;
  try {
    started.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) {
      started.emplace_back([&queue] {
        prepare_thread_for_failures();
        queue.work();
      });
    }
  } catch (const std::system_error&) {
    // Fewer threads: the ones started and this one take every task.
  } catch (const std::bad_alloc&) {
    // Throwing here would destroy threads not yet joined, which ends the process, so the failure
    // waits in the flag.
    queue.out_of_memory.store(true, std::memory_order_relaxed);
  }
  queue.work();
  for (std::thread& thread : started) thread.join();
  if (queue.out_of_memory.load(std::memory_order_relaxed)) throw std::bad_alloc();
}

}  // namespace jolvan
