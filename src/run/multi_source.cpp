#include "run/multi_source.h"
#include "threads/thread_start.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace jolvan {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSlotInvariant = "every source slot is written exactly once";

// Where the result of one source is written, once, by the worker that scanned it.
struct ResultSlot {
  std::mutex mutex;
  std::optional<SourceResult> result;
};

// What every thread of one run shares. The plan, the options and the readers' list never
// change during the run; each reader is used by the one worker that took its job.
struct SharedRun {
  SharedRun(std::span<SourceReader* const> run_readers, const ScanPlan& run_plan,
            const MultiSourceOptions& run_options)
      : readers(run_readers), plan(run_plan), options(run_options), slots(run_readers.size()) {}

  bool aborted() const { return abort.load(std::memory_order_acquire); }
  void set_abort() { abort.store(true, std::memory_order_release); }

  std::optional<std::uint64_t> progress_interval(std::size_t source) const {
    if (source >= options.progress_intervals.size()) return std::nullopt;
    return options.progress_intervals[source];
  }

  // Memory ran out somewhere: the run stops and fails as a whole.
  void fail_out_of_memory() {
    out_of_memory.store(true, std::memory_order_release);
    set_abort();
  }

  // The first broken invariant wins; it stops the run like a host failure.
  void fail_internally(InternalError error) {
    {
      std::lock_guard lock(internal_error_mutex);
      if (!internal_error) internal_error = std::move(error);
    }
    set_abort();
  }

  void write_result(std::size_t source, SourceResult result) {
    ResultSlot& slot = slots[source];
    std::unique_lock lock(slot.mutex);
    if (slot.result) {
      lock.unlock();
      fail_internally({kSlotInvariant});
      return;
    }
    slot.result = std::move(result);
  }

  std::expected<std::vector<SourceResult>, MultiSourceFailure> collect() {
    std::vector<SourceResult> results;
    results.reserve(slots.size());
    for (ResultSlot& slot : slots) {
      std::lock_guard lock(slot.mutex);
      if (!slot.result) return std::unexpected(InternalError{kSlotInvariant});
      results.push_back(std::move(*slot.result));
    }
    return results;
  }

  std::span<SourceReader* const> readers;
  const ScanPlan& plan;
  const MultiSourceOptions& options;
  // The job queue: jobs are the source indexes, handed out in order by one counter.
  std::atomic<std::size_t> next_job{0};
  MessageChannel<WorkerMessage> channel;
  std::vector<ResultSlot> slots;
  std::atomic<bool> abort{false};
  std::atomic<bool> out_of_memory{false};
  std::mutex internal_error_mutex;
  std::optional<InternalError> internal_error;
};

// ---- Worker side ------------------------------------------------------------------------------

// The single-source loop comes back to its host after every buffer with these options; the
// worker's host then sends the queued values, reads the abort flag, and asks for progress
// when the source's own interval is due.
constexpr RunLoopOptions kReturnAfterEveryBuffer{.progress_interval = 1,
                                                 .has_progress_callback = true};

// The host a worker hands the single-source loop. It never touches the interpreter: values and
// progress go to the calling thread as messages, and a stop (asked for, or the run's abort)
// ends the source as stopped early.
class WorkerRunHost final : public RunHost {
 public:
  WorkerRunHost(SharedRun& run, AccumulatorScan& scan, std::size_t source)
      : run_(run), scan_(scan), source_(source), interval_(run.progress_interval(source)) {}

  void release_lock() override {}
  void acquire_lock() override {}

  // Signals are the calling thread's business.
  std::expected<void, HostError> check_signals() override { return {}; }

  std::expected<bool, HostError> report_progress(std::uint64_t bytes_scanned) override {
    if (run_.aborted()) return true;
    if (!interval_ || bytes_scanned - last_report_ < *interval_) return false;
    last_report_ = bytes_scanned;
    return ask_for_progress(bytes_scanned) == ProgressAnswer::Stop;
  }

  std::expected<void, HostError> deliver_values() override {
    std::vector<StreamValues> streams = scan_.take_queued_values();
    if (!streams.empty()) run_.channel.send(ValuesBatch{source_, std::move(streams)});
    return {};
  }

 private:
  // Sends a progress request and waits for its answer, holding no lock meanwhile.
  ProgressAnswer ask_for_progress(std::uint64_t bytes_scanned) {
    auto slot = std::make_shared<ReplySlot>();
    run_.channel.send(ProgressRequest{source_, bytes_scanned, scan_.snapshot(bytes_scanned),
                                      ReplySender(slot)});
    return slot->wait();
  }

  SharedRun& run_;
  AccumulatorScan& scan_;
  std::size_t source_;
  std::optional<std::uint64_t> interval_;
  std::uint64_t last_report_ = 0;
};

// A source the run will not scan because it is failing: the reader is released unread. The
// result only fills the slot; a failing run never hands it out.
SourceResult skip_source(SourceReader& reader) {
  reader.close();
  return SourceResult{{}, 0, std::nullopt};
}

SourceResult scan_job(SharedRun& run, std::size_t source) {
  SourceReader& reader = *run.readers[source];
  if (run.aborted()) return skip_source(reader);
  // A fresh engine and fresh accumulators per source, so results of sources never mix.
  auto scan = AccumulatorScan::build(run.plan);
  if (!scan) {
    run.fail_internally(std::move(scan.error()));
    return skip_source(reader);
  }
  WorkerRunHost host(run, *scan, source);
  const auto outcome = run_single_source(scan->engine(), reader, host, kReturnAfterEveryBuffer);
  std::optional<SourceResult> result = source_result_of(*scan, outcome);
  if (!result) {
    run.fail_internally({"a worker's scan failed on the calling thread's side"});
    return SourceResult{};
  }
  if (result->failure && std::holds_alternative<OutOfMemory>(*result->failure)) {
    run.fail_out_of_memory();
  }
  return std::move(*result);
}

// Nothing may leave a worker thread: a failed allocation outside the scan loop (building the
// scan, folding its results) fails the run the same way as one inside it.
SourceResult scan_job_or_fail(SharedRun& run, std::size_t source) {
  try {
    return scan_job(run, source);
  } catch (const std::bad_alloc&) {
    run.fail_out_of_memory();
    return SourceResult{{}, {}, OutOfMemory{}};
  }
}

void worker_loop(SharedRun& run) {
  prepare_thread_for_failures();
  for (;;) {
    const std::size_t job = run.next_job.fetch_add(1, std::memory_order_relaxed);
    if (job >= run.readers.size()) break;
    run.write_result(job, scan_job_or_fail(run, job));
  }
  run.channel.drop_sender();
}

// Starts up to `count` workers; fewer when the system refuses threads.
std::vector<std::thread> start_workers(SharedRun& run, std::size_t count) {
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    run.channel.add_sender();
    try {
      workers.emplace_back(worker_loop, std::ref(run));
    } catch (const std::system_error&) {
      run.channel.drop_sender();
      break;
    } catch (const std::bad_alloc&) {
      run.channel.drop_sender();
      break;
    }
  }
  return workers;
}

// ---- Calling thread side ----------------------------------------------------------------------

// Serves the workers until every one of them is gone: delivers values, answers progress
// requests and checks for signals at least once per period, taking the host's lock only for
// those moments. The first host failure is remembered and aborts the run; from then on values
// are dropped and every request is answered Stop.
class CallerLoop {
 public:
  CallerLoop(SharedRun& run, MultiSourceHost& host)
      : run_(run), host_(host), period_(run.options.signal_check_period),
        last_signal_check_(Clock::now()) {}

  // Serves until every worker is gone, also after a failed allocation here, which fails the
  // run: the workers must still be drained and joined.
  void serve() {
    for (;;) {
      try {
        if (!serve_one()) return;
      } catch (const std::bad_alloc&) {
        if (lock_held_) host_.release_lock();
        lock_held_ = false;
        run_.fail_out_of_memory();
      }
    }
  }

  const std::optional<HostError>& failure() const { return failure_; }

 private:
  // False once every worker is gone.
  bool serve_one() {
    auto received = run_.channel.receive_until(Clock::now() + period_);
    switch (received.status) {
      case MessageChannel<WorkerMessage>::Status::SendersGone:
        return false;
      case MessageChannel<WorkerMessage>::Status::TimedOut:
        if (!run_.aborted()) with_lock([&] { check_signals(); });
        break;
      case MessageChannel<WorkerMessage>::Status::Message:
        std::visit([&](auto& message) { handle(message); }, *received.message);
        break;
    }
    return true;
  }

  template <typename Action>
  void with_lock(Action action) {
    host_.acquire_lock();
    lock_held_ = true;
    action();
    lock_held_ = false;
    host_.release_lock();
  }

  void handle(ValuesBatch& batch) {
    if (run_.aborted()) return;
    with_lock([&] {
      if (auto delivered = host_.deliver_values(batch); !delivered) {
        abort_with(std::move(delivered.error()));
      } else if (Clock::now() - last_signal_check_ >= period_) {
        // Steady traffic must not keep an interrupt waiting.
        check_signals();
      }
    });
  }

  void handle(ProgressRequest& request) {
    ProgressAnswer answer = ProgressAnswer::Stop;
    if (!run_.aborted()) {
      with_lock([&] {
        if (!check_signals()) return;
        auto stop = host_.report_progress(request);
        if (!stop) {
          abort_with(std::move(stop.error()));
        } else if (!*stop) {
          answer = ProgressAnswer::Continue;
        }
      });
    }
    request.reply.answer(answer);
  }

  // With the lock held. False when a signal handler failed, which aborts the run.
  bool check_signals() {
    last_signal_check_ = Clock::now();
    auto checked = host_.check_signals();
    if (checked) return true;
    abort_with(std::move(checked.error()));
    return false;
  }

  // The abort flag is set at once, before the lock is given back, so that every worker sees
  // it at its next buffer boundary.
  void abort_with(HostError error) {
    if (!failure_) failure_ = std::move(error);
    run_.set_abort();
  }

  SharedRun& run_;
  MultiSourceHost& host_;
  std::chrono::milliseconds period_;
  Clock::time_point last_signal_check_;
  std::optional<HostError> failure_;
  bool lock_held_ = false;
};

}  // namespace

std::size_t multi_source_worker_count(std::size_t source_count, RunMode mode,
                                      std::uint64_t thread_budget) {
  const std::uint64_t threads_per_worker = mode == RunMode::Pipelined ? 2 : 1;
  const std::uint64_t workers = std::max<std::uint64_t>(1, thread_budget / threads_per_worker);
  return static_cast<std::size_t>(std::min<std::uint64_t>(source_count, workers));
}

std::expected<std::vector<SourceResult>, MultiSourceFailure> run_multiple_sources(
    std::span<SourceReader* const> readers, const ScanPlan& plan, MultiSourceHost& host,
    const MultiSourceOptions& options) {
  if (readers.empty()) return std::vector<SourceResult>{};
  SharedRun run(readers, plan, options);
  const std::size_t wanted = std::clamp<std::size_t>(options.worker_count, 1, readers.size());

  host.release_lock();
  std::vector<std::thread> workers = start_workers(run, wanted);
  CallerLoop caller(run, host);
  if (!workers.empty()) caller.serve();
  for (std::thread& worker : workers) worker.join();
  host.acquire_lock();

  if (workers.empty()) return std::unexpected(InternalError{"could not start a worker thread"});
  if (caller.failure()) return std::unexpected(*caller.failure());
  if (run.internal_error) return std::unexpected(*run.internal_error);
  if (run.out_of_memory.load(std::memory_order_acquire)) return std::unexpected(OutOfMemory{});
  return run.collect();
}

}  // namespace jolvan
