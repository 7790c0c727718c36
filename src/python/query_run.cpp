#include "python/query_run.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

#include "accumulate/accumulator.h"
#include "run/multi_source.h"
#include "run/range_plan.h"
#include "run/ranged_run.h"
#include "run/run_error.h"
#include "run/run_loop.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/pending_exception.h"
#include "python/py_readers.h"
#include "python/query_result.h"
#include "python/run_host.h"
#include "python/value_to_python.h"

namespace jolvan::python {
namespace {

// ---- into= targets ----------------------------------------------------------------------------

// The numbers a numeric target collects from one source; it receives them as one
// NumericBuffer when the source is done.
struct NumericCollection {
  std::vector<double> numbers;
  std::uint64_t skipped = 0;
};

// Where the values of the run's streams go, stream i being the i-th accumulator with an into=
// target in query order (the engine numbers its delivering accumulators the same way). A plain
// target receives an `extend` call per batch; a numeric one collects doubles per source.
class StreamDelivery {
 public:
  StreamDelivery(const QueryPlan& plan, std::size_t source_count) : use_float_(plan.use_float) {
    for (const auto& specs : plan.accumulators) {
      for (const PyAccumulatorSpec& spec : specs) {
        if (spec.into) targets_.push_back({spec.into.get(), spec.numeric});
      }
    }
    numbers_.assign(source_count, std::vector<NumericCollection>(targets_.size()));
  }

  // False with a Python exception set when a conversion or an `extend` call fails.
  bool deliver(std::size_t source, std::vector<StreamValues>& streams) {
    for (StreamValues& stream : streams) {
      const Target& target = targets_[stream.stream];
      if (target.numeric) {
        collect_numbers(stream.values, numbers_[source][stream.stream]);
      } else if (!extend(target.object, stream.values)) {
        return false;
      }
    }
    return true;
  }

  // One NumericBuffer `append`ed to each numeric target, with what the source gave it.
  bool append_numeric_buffers(std::size_t source) {
    for (std::size_t stream = 0; stream < targets_.size(); ++stream) {
      if (!targets_[stream].numeric) continue;
      const NumericCollection& collected = numbers_[source][stream];
      PyRef buffer(make_numeric_buffer(collected.numbers, collected.skipped));
      if (!buffer) return false;
      PyRef done(PyObject_CallMethod(targets_[stream].object, "append", "O", buffer.get()));
      if (!done) return false;
    }
    return true;
  }

 private:
  struct Target {
    PyObject* object = nullptr;  // borrowed from the plan
    bool numeric = false;
  };

  static void collect_numbers(ValueQueue& values, NumericCollection& out) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (const std::optional<double> x = stream_value_as_number(to_value(values.take(i)))) {
        out.numbers.push_back(*x);
      } else {
        ++out.skipped;
      }
    }
  }

  bool extend(PyObject* target, ValueQueue& values) const {
    PyRef batch(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!batch) return false;
    for (std::size_t i = 0; i < values.size(); ++i) {
      PyObject* converted = queued_value_to_python(values.take(i), use_float_);
      if (converted == nullptr) return false;
      PyList_SetItem(batch.get(), static_cast<Py_ssize_t>(i), converted);  // steals `converted`
    }
    PyRef done(PyObject_CallMethod(target, "extend", "O", batch.get()));
    return static_cast<bool>(done);
  }

  bool use_float_;
  std::vector<Target> targets_;
  std::vector<std::vector<NumericCollection>> numbers_;  // [source][stream]
};

// ---- Progress callbacks -----------------------------------------------------------------------

// Calls `callback(bytes_scanned, results)` with the results so far. The callback's answer taken
// as a truth value, or nothing with the exception set when the call or the truth test raises.
std::optional<bool> call_progress(PyObject* callback, std::uint64_t bytes_scanned,
                                  const std::vector<ResultRecord>& records, bool use_float) {
  PyRef results = make_query_results(records, bytes_scanned, use_float);
  if (!results) return std::nullopt;
  PyRef scanned(PyLong_FromUnsignedLongLong(bytes_scanned));
  if (!scanned) return std::nullopt;
  PyRef answer(PyObject_CallFunctionObjArgs(callback, scanned.get(), results.get(), nullptr));
  if (!answer) return std::nullopt;
  const int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return std::nullopt;
  return truth == 1;
}

// ---- Outcomes ---------------------------------------------------------------------------------

// The partial results of a failed source could not be built: the source counts as failed with
// the Python error that prevented it, which is cleared.
void fail_with_current_exception(SourceOutcome& outcome) {
  PyRef text;
  {
    const PendingException failure = PendingException::take();
    if (failure.value() != nullptr) text = PyRef(PyObject_Str(failure.value()));
  }
  PyErr_Clear();
  std::optional<std::string> utf8;
  if (text) utf8 = utf8_of(text.get());
  PyErr_Clear();
  outcome.kind = SourceOutcome::Kind::Failed;
  outcome.message = utf8.value_or("could not build the partial results");
}

SourceOutcome scan_failure_outcome(const QueryPlan& plan, const SourceResult& result,
                                   const ScanFailure& failure) {
  const RunError error = run_error_of(failure);
  SourceOutcome outcome;
  outcome.kind = failure.incomplete() ? SourceOutcome::Kind::Incomplete
                                      : SourceOutcome::Kind::Corrupted;
  outcome.message = error.display();
  outcome.offset = error.offset;
  outcome.results = make_query_results(result.records, error.offset, plan.use_float);
  if (!outcome.results) fail_with_current_exception(outcome);
  return outcome;
}

// What the Query stores for source `source_index`. Nothing with a Python exception set when the
// results of a successful source cannot be built, and with MemoryError when memory ran out
// (the whole call fails then, as on an interrupt).
std::optional<SourceOutcome> outcome_of(const QueryPlan& plan, std::size_t source_index,
                                        const SourceResult& result) {
  if (result.failure && std::holds_alternative<OutOfMemory>(*result.failure)) {
    PyErr_NoMemory();
    return std::nullopt;
  }
  if (!result.failure) {
    SourceOutcome outcome;
    outcome.results = make_query_results(result.records, std::nullopt, plan.use_float);
    if (!outcome.results) return std::nullopt;
    return outcome;
  }
  if (const auto* failure = std::get_if<ScanFailure>(&*result.failure)) {
    return scan_failure_outcome(plan, result, *failure);
  }
  const RunError error = run_error_of(std::get<IoError>(*result.failure), source_index);
  SourceOutcome outcome;
  outcome.kind = SourceOutcome::Kind::Failed;
  outcome.message = error.display();
  return outcome;
}

// A Python read() of the source raised KeyboardInterrupt or SystemExit: that exception is made
// current again, and the whole run raises it instead of storing a failed source.
bool read_was_interrupted(const SourceResult& result, SourceReader& reader) {
  if (!result.failure) return false;
  const auto* error = std::get_if<IoError>(&*result.failure);
  return error != nullptr && error->kind == IoError::Kind::Python &&
         restore_read_interrupt(reader);
}

// ---- One source on the calling thread ---------------------------------------------------------

class PythonRunHost final : public InterpreterHost {
 public:
  PythonRunHost(const QueryPlan& plan, AccumulatorScan& scan, StreamDelivery& delivery,
                const ProgressSlot& progress)
      : plan_(plan), scan_(scan), delivery_(delivery), progress_(progress) {}

  std::expected<bool, HostError> report_progress(std::uint64_t bytes_scanned) override {
    const std::optional<bool> stop = call_progress(
        progress_.callback.get(), bytes_scanned, scan_.snapshot(bytes_scanned), plan_.use_float);
    if (!stop) return std::unexpected(HostError{"progress callback raised"});
    return *stop;
  }

  std::expected<void, HostError> deliver_values() override {
    std::vector<StreamValues> streams = scan_.take_queued_values();
    if (!delivery_.deliver(0, streams)) return std::unexpected(HostError{"delivering values failed"});
    return {};
  }

 private:
  const QueryPlan& plan_;
  AccumulatorScan& scan_;
  StreamDelivery& delivery_;
  const ProgressSlot& progress_;
};

// ---- Several sources on worker threads --------------------------------------------------------

// The calling thread's side of a multi-source run. The first Python exception (an interrupt, a
// callback's or a delivery's) is taken out of the interpreter and kept until the workers have
// stopped, so that nothing runs with an exception pending meanwhile.
class PythonMultiSourceHost final : public InterpreterLock<MultiSourceHost> {
 public:
  PythonMultiSourceHost(const QueryPlan& plan, StreamDelivery& delivery,
                        const std::vector<ProgressSlot>& progress)
      : plan_(plan), delivery_(delivery), progress_(progress) {}

  PythonMultiSourceHost(const PythonMultiSourceHost&) = delete;
  PythonMultiSourceHost& operator=(const PythonMultiSourceHost&) = delete;

  std::expected<void, HostError> check_signals() override {
    if (PyErr_CheckSignals() < 0) return failed("interrupted");
    return {};
  }

  std::expected<void, HostError> deliver_values(ValuesBatch& batch) override {
    if (!delivery_.deliver(batch.source_index, batch.streams)) {
      return failed("delivering values failed");
    }
    return {};
  }

  std::expected<bool, HostError> report_progress(const ProgressRequest& request) override {
    // Requests come only from sources that have a slot with a callback.
    const ProgressSlot& slot = progress_[request.source_index];
    const std::optional<bool> stop =
        call_progress(slot.callback.get(), request.bytes_scanned, request.results,
                      plan_.use_float);
    if (!stop) return failed("progress callback raised");
    return *stop;
  }

  // Makes the kept exception the current one again.
  void restore_exception() { first_failure_.restore(); }

 private:
  std::unexpected<HostError> failed(const char* what) {
    if (!first_failure_) {
      first_failure_ = PendingException::take();
    } else {
      PyErr_Clear();
    }
    return std::unexpected(HostError{what});
  }

  const QueryPlan& plan_;
  StreamDelivery& delivery_;
  const std::vector<ProgressSlot>& progress_;
  // Released with the interpreter lock held, like the whole host's life outside the run.
  PendingException first_failure_;
};

// ---- One source in parallel ranges -----------------------------------------------------------

// The calling thread's side of a ranged run. A Python exception (an interrupt, a callback's or
// a delivery's) stays set while the workers stop; nothing else calls into Python meanwhile.
class PythonRangedHost final : public InterpreterLock<RangedRunHost> {
 public:
  PythonRangedHost(const QueryPlan& plan, StreamDelivery& delivery, const ProgressSlot& progress)
      : plan_(plan), delivery_(delivery), progress_(progress) {}

  std::expected<void, HostError> check_signals() override {
    if (PyErr_CheckSignals() < 0) return std::unexpected(HostError{"interrupted"});
    return {};
  }

  std::expected<void, HostError> deliver_values(std::vector<StreamValues>& streams) override {
    if (!delivery_.deliver(0, streams)) return std::unexpected(HostError{"delivering values failed"});
    return {};
  }

  std::expected<bool, HostError> report_progress(
      std::uint64_t bytes_scanned, const std::vector<ResultRecord>& results) override {
    if (!progress_.callback) return false;
    const std::optional<bool> stop =
        call_progress(progress_.callback.get(), bytes_scanned, results, plan_.use_float);
    if (!stop) return std::unexpected(HostError{"progress callback raised"});
    return *stop;
  }

 private:
  const QueryPlan& plan_;
  StreamDelivery& delivery_;
  const ProgressSlot& progress_;
};

std::optional<std::vector<SourceOutcome>> run_on_workers(
    const QueryPlan& plan, std::span<SourceReader* const> readers,
    const std::vector<ProgressSlot>& progress, std::uint64_t worker_budget) {
  // Every source gets a slot, so that a request's source always has one to look at.
  std::vector<ProgressSlot> slots(readers.size());
  MultiSourceOptions options;
  options.worker_count = multi_source_worker_count(readers.size(), plan.mode, worker_budget);
  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (i < progress.size()) slots[i] = progress[i];
    options.progress_intervals.push_back(
        slots[i].callback ? std::optional<std::uint64_t>(slots[i].interval) : std::nullopt);
  }

  const ScanPlan scan_plan = scan_plan_of(plan);
  StreamDelivery delivery(plan, readers.size());
  PythonMultiSourceHost host(plan, delivery, slots);
  auto results = run_multiple_sources(readers, scan_plan, host, options);
  if (!results) {
    if (const auto* internal = std::get_if<InternalError>(&results.error())) {
      raise_internal_error(internal->message);
      return std::nullopt;
    }
    if (std::holds_alternative<OutOfMemory>(results.error())) {
      // An interrupt or a callback's exception that came first is dropped for it.
      host.restore_exception();
      PyErr_Clear();
      PyErr_NoMemory();
      return std::nullopt;
    }
    host.restore_exception();
    if (!PyErr_Occurred()) raise_internal_error(std::get<HostError>(results.error()).message);
    return std::nullopt;
  }

  for (std::size_t i = 0; i < readers.size(); ++i) {
    if (read_was_interrupted((*results)[i], *readers[i])) return std::nullopt;
  }
  std::vector<SourceOutcome> outcomes;
  for (std::size_t i = 0; i < readers.size(); ++i) {
    // Numeric targets receive one buffer per source, in source order, failed sources included.
    if (!delivery.append_numeric_buffers(i)) return std::nullopt;
    std::optional<SourceOutcome> outcome = outcome_of(plan, i, (*results)[i]);
    if (!outcome) return std::nullopt;
    outcomes.push_back(std::move(*outcome));
  }
  return outcomes;
}

}  // namespace

ScanPlan scan_plan_of(const QueryPlan& plan) {
  ScanPlan scan_plan;
  for (const QueryAutomaton& automaton : plan.automata) {
    scan_plan.automata.push_back(std::make_shared<const QueryAutomaton>(automaton));
  }
  for (const auto& specs : plan.accumulators) {
    std::vector<AccumulatorSpec>& engine_specs = scan_plan.accumulators.emplace_back();
    for (const PyAccumulatorSpec& spec : specs) {
      engine_specs.push_back({spec.kind, static_cast<bool>(spec.into), spec.numeric});
    }
  }
  scan_plan.limit = plan.limit;
  scan_plan.mode = plan.mode;
  return scan_plan;
}

std::optional<SourceOutcome> run_query_on_source(const QueryPlan& plan, std::size_t source_index,
                                                 SourceReader& reader,
                                                 const ProgressSlot& progress) {
  auto scan = AccumulatorScan::build(scan_plan_of(plan));
  if (!scan) {
    raise_internal_error(scan.error().message);
    return std::nullopt;
  }
  StreamDelivery delivery(plan, 1);
  PythonRunHost host(plan, *scan, delivery, progress);
  RunLoopOptions options;
  options.has_progress_callback = static_cast<bool>(progress.callback);
  options.progress_interval = options.has_progress_callback ? progress.interval
                                                            : kDefaultProgressInterval;
  const auto run = run_single_source(scan->engine(), reader, host, options);
  // A host failure (Ctrl-C, a callback's or a delivery's exception) leaves its exception set.
  const std::optional<SourceResult> result = source_result_of(*scan, run);
  if (!result || read_was_interrupted(*result, reader)) return std::nullopt;
  if (!delivery.append_numeric_buffers(0)) return std::nullopt;
  return outcome_of(plan, source_index, *result);
}

std::optional<SourceRanges> planned_ranges_of(std::unique_ptr<RangeInput> input, bool auto_mode,
                                              std::uint64_t thread_budget,
                                              std::uint64_t range_bytes,
                                              bool root_array_elements) {
  if (!auto_mode || thread_budget < 2 || !input) return std::nullopt;
  if (const char* setting = std::getenv("JOLVAN_RANGE_BYTES")) {
    range_bytes = range_bytes_from(setting);
  }
  auto starts = plan_range_starts(*input, range_bytes);
  bool between_elements = false;
  if (starts && starts->size() < 2 && root_array_elements) {
    starts = plan_root_array_element_starts(*input, range_bytes);
    between_elements = true;
  }
  // A read failure here is reported by the serial scan, which meets it too.
  if (!starts || starts->size() < 2) return std::nullopt;
  const auto workers =
      static_cast<std::size_t>(std::min<std::uint64_t>(thread_budget, starts->size()));
  auto planned = std::make_unique<PlannedRanges>(std::move(input), std::move(*starts));
  const PlannedRanges* cut_up_front = planned.get();
  return SourceRanges{std::move(planned), workers, cut_up_front, between_elements};
}

namespace {

// One decoding thread keeps about this many workers busy: more would wait, holding buffers.
constexpr std::uint64_t kMaxDecodedWorkers = 4;

}  // namespace

std::optional<SourceRanges> decoded_ranges_of(const DecodedRangesOpener& open, bool auto_mode,
                                              std::uint64_t thread_budget) {
  if (!auto_mode || thread_budget < 2) return std::nullopt;
  // One thread of the budget decodes.
  const auto workers =
      static_cast<std::size_t>(std::min<std::uint64_t>(thread_budget - 1, kMaxDecodedWorkers));
  DecodedRangesOptions options;
  if (const char* setting = std::getenv("JOLVAN_RANGE_BYTES")) {
    options.range_bytes = range_bytes_from(setting);
  }
  options.search_bytes = kCutSearchBytes;
  // Room for every range a worker may scan ahead of the merge, and the one being decoded.
  options.buffer_count = 2 * workers + 2;
  options.serial_buffer_size = buffer_size(RunMode::Batched);
  std::unique_ptr<DecodedRanges> ranges = open(options);
  if (!ranges) return std::nullopt;
  return SourceRanges{std::move(ranges), workers};
}

void raise_ranged_failure(const MultiSourceFailure& failure) {
  if (const auto* internal = std::get_if<InternalError>(&failure)) {
    raise_internal_error(internal->message);
  } else if (std::holds_alternative<OutOfMemory>(failure)) {
    PyErr_Clear();
    PyErr_NoMemory();
  } else if (!PyErr_Occurred()) {
    raise_internal_error(std::get<HostError>(failure).message);
  }
}

std::optional<SourceOutcome> run_query_in_ranges(const QueryPlan& plan,
                                                 const SourceRanges& source,
                                                 const ProgressSlot& progress) {
  StreamDelivery delivery(plan, 1);
  PythonRangedHost host(plan, delivery, progress);
  RangedRunOptions options;
  options.worker_count = source.workers;
  options.cuts_between_root_array_elements = source.between_root_array_elements;
  if (progress.callback) options.progress_interval = progress.interval;
  auto result = run_ranges(*source.ranges, scan_plan_of(plan), host, options);
  if (!result) {
    raise_ranged_failure(result.error());
    return std::nullopt;
  }
  if (!delivery.append_numeric_buffers(0)) return std::nullopt;
  return outcome_of(plan, 0, *result);
}

std::optional<std::vector<SourceOutcome>> run_query_on_sources(
    const QueryPlan& plan, std::span<SourceReader* const> readers,
    const std::vector<ProgressSlot>& progress, std::uint64_t worker_budget) {
  if (readers.size() != 1) return run_on_workers(plan, readers, progress, worker_budget);
  const ProgressSlot no_callback;
  std::optional<SourceOutcome> outcome =
      run_query_on_source(plan, 0, *readers[0], progress.empty() ? no_callback : progress[0]);
  if (!outcome) return std::nullopt;
  std::vector<SourceOutcome> outcomes;
  outcomes.push_back(std::move(*outcome));
  return outcomes;
}

}  // namespace jolvan::python
