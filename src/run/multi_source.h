// A query run over several sources at once: worker threads take the sources from one job
// queue in index order and scan each with its own engine, while the calling thread waits for
// their messages (values to deliver, progress to report), checks for interrupts, and finally
// collects one result per source in source order. A failing source fails alone; a failure of
// the host (an interrupt, a callback's exception) stops every worker at its next buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "run/multi_source_channel.h"
#include "run/multi_source_scan.h"
#include "run/run_loop.h"
#include "source/source_reader.h"

namespace jolvan {

// Values the delivering accumulators of one source queued while a worker scanned one buffer
// (or the last values of the source).
struct ValuesBatch {
  std::size_t source_index = 0;
  std::vector<StreamValues> streams;  // only streams that queued something, in stream order
};

// A worker reached a source's progress interval and waits for the answer.
struct ProgressRequest {
  std::size_t source_index = 0;
  std::uint64_t bytes_scanned = 0;  // in this source, from its start
  // The source's results so far, one per query, with `stopped_at` = bytes_scanned.
  std::vector<ResultRecord> results;
  ReplySender reply;  // answers Stop when dropped unanswered
};

using WorkerMessage = std::variant<ValuesBatch, ProgressRequest>;

// What the calling thread does for the workers besides the lock and signals (where an error
// aborts the run). Every call but the lock calls is made with the lock held. The Python
// binding implements it with the interpreter; tests use a fake.
class MultiSourceHost : public Host {
 public:
  // Hands a batch of values to their targets; an error aborts the run.
  virtual std::expected<void, HostError> deliver_values(ValuesBatch& batch) = 0;
  // Calls the progress callback of the request's source: true asks that source to stop; an
  // error aborts the run.
  virtual std::expected<bool, HostError> report_progress(const ProgressRequest& request) = 0;
};

inline constexpr std::chrono::milliseconds kSignalCheckPeriod{50};

struct MultiSourceOptions {
  // At least 1 (see multi_source_worker_count); never more threads than sources are started.
  std::size_t worker_count = 1;
  // Per source: the bytes between two progress requests, or nothing when the source has no
  // progress callback. Empty means no source has one.
  std::vector<std::optional<std::uint64_t>> progress_intervals;
  // The longest the calling thread waits for a message before it checks for signals.
  std::chrono::milliseconds signal_check_period = kSignalCheckPeriod;
};

// min(sources, max(1, thread_budget / k)): k is 2 in pipelined mode, where every worker also
// runs a stage-1 thread, and 1 in batched mode. The budget is `max_threads` when given,
// otherwise the available parallelism, without the memory cap that only the mode decision uses.
std::size_t multi_source_worker_count(std::size_t source_count, RunMode mode,
                                      std::uint64_t thread_budget);

// Why a whole run failed: the host failed (the host keeps the real exception), or an internal
// invariant broke.
// The run as a whole failed: the host failed, an invariant broke, or memory ran out somewhere
// (on a worker or on the calling thread), which stops every worker like a host failure.
using MultiSourceFailure = std::variant<HostError, InternalError, OutOfMemory>;

// Scans `readers[i]` as source i with a scan built from `plan`, on worker threads, and returns
// one result per source in source order. The host's lock is held on entry and on return; it is
// released while the calling thread waits. Every worker is joined before this returns.
std::expected<std::vector<SourceResult>, MultiSourceFailure> run_multiple_sources(
    std::span<SourceReader* const> readers, const ScanPlan& plan, MultiSourceHost& host,
    const MultiSourceOptions& options);

}  // namespace jolvan
