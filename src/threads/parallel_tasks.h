// Running a fixed set of independent tasks on a few threads at once: the calling thread takes
// tasks too, so a system that refuses threads still runs them all, only more slowly.
#pragma once

#include <cstddef>
#include <functional>

namespace jolvan {

// Runs task(i) for every i in [0, count), each once, on up to `threads` threads (the calling
// thread counted), and returns once every task has run. Tasks are taken in index order. When
// a task runs out of memory the remaining ones are skipped and std::bad_alloc is thrown here,
// on the calling thread, as a task run there would have thrown it.
void run_parallel_tasks(std::size_t count, std::size_t threads,
                        const std::function<void(std::size_t)>& task);

}  // namespace jolvan
