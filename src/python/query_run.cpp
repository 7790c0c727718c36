#include "python/query_run.h"

#include <memory>
#include <variant>

#include "engine/accumulator.h"
#include "engine/driver.h"
#include "engine/engine.h"
#include "engine/run_error.h"
#include "engine/run_loop.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/query_result.h"
#include "python/value_to_python.h"

namespace jolvan::python {
namespace {

// One accumulator whose values go to a Python target.
struct Delivery {
  AccumulatorState* state = nullptr;
  PyObject* target = nullptr;  // borrowed from the plan
  bool numeric = false;
  std::vector<double> numbers;  // numeric targets receive them once, at the end
  std::uint64_t skipped = 0;
};

// The engine of one source with the accumulator sinks its drivers feed.
struct ScanSetup {
  std::vector<AccumulatorSink*> sinks;  // one per driver, owned by the drivers
  std::vector<Delivery> deliveries;
  std::unique_ptr<Engine> engine;
};

std::optional<ScanSetup> set_up_scan(const QueryPlan& plan) {
  ScanSetup setup;
  std::vector<Driver> drivers;
  for (std::size_t chunk = 0; chunk < plan.automata.size(); ++chunk) {
    const QueryAutomaton& automaton = plan.automata[chunk];
    const std::size_t first = chunk * kMaxQueriesPerAutomaton;
    const std::size_t count = automaton.query_texts().size();
    std::vector<std::vector<AccumulatorSpec>> per_query(count);
    for (std::size_t q = 0; q < count; ++q) {
      for (const PyAccumulatorSpec& spec : plan.accumulators[first + q]) {
        per_query[q].push_back({spec.kind, static_cast<bool>(spec.into), spec.numeric});
      }
    }
    auto sink = std::make_unique<AccumulatorSink>(per_query);
    AccumulatorSink* sink_ptr = sink.get();
    // The sink's states follow the specs query by query, so targets pair up in the same order.
    std::size_t state_index = 0;
    for (std::size_t q = 0; q < count; ++q) {
      for (const PyAccumulatorSpec& spec : plan.accumulators[first + q]) {
        AccumulatorState& state = sink_ptr->states()[state_index++];
        if (spec.into) setup.deliveries.push_back({&state, spec.into.get(), spec.numeric, {}, 0});
      }
    }
    DriverSetup driver_setup;
    driver_setup.query_count = count;
    driver_setup.recording_queries = sink_ptr->recording_queries();
    driver_setup.member_name_queries = sink_ptr->member_name_queries();
    driver_setup.limits.assign(count, plan.limit);
    driver_setup.sink = std::move(sink);
    auto driver = Driver::create(std::make_shared<const QueryAutomaton>(automaton),
                                 std::move(driver_setup));
    if (!driver) {
      raise_internal_error(driver.error().message);
      return std::nullopt;
    }
    setup.sinks.push_back(sink_ptr);
    drivers.push_back(std::move(*driver));
  }
  EngineOptions options;
  options.mode = plan.mode;
  setup.engine = std::make_unique<Engine>(std::move(drivers), options);
  return setup;
}

std::vector<ResultRecord> snapshot(const ScanSetup& setup, std::size_t query_count,
                                   std::optional<std::uint64_t> stopped_at) {
  std::vector<ResultRecord> records(query_count);
  std::size_t first = 0;
  for (const AccumulatorSink* sink : setup.sinks) {
    sink->snapshot(std::span(records).subspan(first, sink->query_count()), stopped_at);
    first += sink->query_count();
  }
  return records;
}

PyRef results_list(const std::vector<ResultRecord>& records,
                   std::optional<std::uint64_t> partial_through, bool use_float) {
  PyRef list(PyList_New(0));
  if (!list) return list;
  for (const ResultRecord& record : records) {
    PyRef result(make_query_result(record, partial_through, use_float));
    if (!result || PyList_Append(list.get(), result.get()) < 0) return PyRef();
  }
  return list;
}

// Hands queued values to their targets: `extend` for lists, doubles kept for numeric ones.
bool deliver_queued(std::vector<Delivery>& deliveries, bool use_float) {
  for (Delivery& delivery : deliveries) {
    std::vector<Value>& queue = delivery.state->queue;
    if (queue.empty()) continue;
    if (delivery.numeric) {
      for (const Value& value : queue) {
        if (const std::optional<double> x = stream_value_as_number(value)) {
          delivery.numbers.push_back(*x);
        } else {
          ++delivery.skipped;
        }
      }
      queue.clear();
      continue;
    }
    PyRef batch(PyList_New(static_cast<Py_ssize_t>(queue.size())));
    if (!batch) return false;
    for (std::size_t i = 0; i < queue.size(); ++i) {
      PyObject* item = value_to_python(queue[i], use_float);
      if (item == nullptr) return false;
      PyList_SetItem(batch.get(), static_cast<Py_ssize_t>(i), item);
    }
    queue.clear();
    PyRef done(PyObject_CallMethod(delivery.target, "extend", "O", batch.get()));
    if (!done) return false;
  }
  return true;
}

bool deliver_numeric_buffers(std::vector<Delivery>& deliveries) {
  for (Delivery& delivery : deliveries) {
    if (!delivery.numeric) continue;
    PyRef buffer(make_numeric_buffer(delivery.numbers, delivery.skipped));
    if (!buffer) return false;
    PyRef done(PyObject_CallMethod(delivery.target, "append", "O", buffer.get()));
    if (!done) return false;
  }
  return true;
}

class PythonRunHost final : public RunHost {
 public:
  PythonRunHost(const QueryPlan& plan, ScanSetup& setup, const ProgressSlot& progress)
      : plan_(plan), setup_(setup), progress_(progress) {}

  void release_lock() override { saved_ = PyEval_SaveThread(); }
  void acquire_lock() override { PyEval_RestoreThread(saved_); }

  std::expected<void, HostError> check_signals() override {
    if (PyErr_CheckSignals() < 0) return std::unexpected(HostError{"interrupted"});
    return {};
  }

  std::expected<bool, HostError> report_progress(std::uint64_t bytes_scanned) override {
    const auto records = snapshot(setup_, plan_.query_texts.size(), bytes_scanned);
    PyRef results = results_list(records, bytes_scanned, plan_.use_float);
    if (!results) return std::unexpected(HostError{"progress results"});
    PyRef scanned(PyLong_FromUnsignedLongLong(bytes_scanned));
    if (!scanned) return std::unexpected(HostError{"progress results"});
    PyRef answer(PyObject_CallFunctionObjArgs(progress_.callback.get(), scanned.get(),
                                              results.get(), nullptr));
    if (!answer) return std::unexpected(HostError{"progress callback raised"});
    const int truth = PyObject_IsTrue(answer.get());
    if (truth < 0) return std::unexpected(HostError{"progress callback raised"});
    return truth == 1;
  }

  std::expected<void, HostError> deliver_values() override {
    if (!deliver_queued(setup_.deliveries, plan_.use_float)) {
      return std::unexpected(HostError{"delivering values failed"});
    }
    return {};
  }

 private:
  const QueryPlan& plan_;
  ScanSetup& setup_;
  const ProgressSlot& progress_;
  PyThreadState* saved_ = nullptr;
};

std::optional<SourceOutcome> failed_scan(const QueryPlan& plan, const ScanSetup& setup,
                                         const ScanFailure& failure) {
  RunError error;
  error.kind = failure.incomplete() ? RunError::Kind::Incomplete : RunError::Kind::Corrupted;
  error.message = failure.error.message();
  error.offset = failure.error.position;
  error.snippet = failure.snippet;
  SourceOutcome outcome;
  outcome.kind = failure.incomplete() ? SourceOutcome::Kind::Incomplete
                                      : SourceOutcome::Kind::Corrupted;
  outcome.message = error.display();
  outcome.offset = error.offset;
  const auto records = snapshot(setup, plan.query_texts.size(), std::nullopt);
  outcome.results = results_list(records, error.offset, plan.use_float);
  if (!outcome.results) {
    // The partial results could not be built: the source counts as failed with that error.
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyRef text(value != nullptr ? PyObject_Str(value) : nullptr);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    PyErr_Clear();
    outcome.kind = SourceOutcome::Kind::Failed;
    std::optional<std::string> utf8;
    if (text) utf8 = utf8_of(text.get());
    outcome.message = utf8.value_or("could not build the partial results");
    PyErr_Clear();
  }
  return outcome;
}

}  // namespace

std::optional<SourceOutcome> run_query_on_source(const QueryPlan& plan, std::size_t source_index,
                                                 SourceReader& reader,
                                                 const ProgressSlot& progress) {
  std::optional<ScanSetup> setup = set_up_scan(plan);
  if (!setup) return std::nullopt;
  PythonRunHost host(plan, *setup, progress);
  RunLoopOptions options;
  options.has_progress_callback = static_cast<bool>(progress.callback);
  options.progress_interval = options.has_progress_callback ? progress.interval
                                                            : kDefaultProgressInterval;
  auto run = run_single_source(*setup->engine, reader, host, options);
  if (!run) {
    if (std::holds_alternative<HostError>(run.error())) return std::nullopt;
    // Numeric targets still receive what was collected before the failure.
    if (!deliver_numeric_buffers(setup->deliveries)) return std::nullopt;
    if (const auto* failure = std::get_if<ScanFailure>(&run.error())) {
      return failed_scan(plan, *setup, *failure);
    }
    RunError error;
    error.kind = RunError::Kind::SourceRead;
    error.source_index = source_index;
    error.message = std::get<IoError>(run.error()).message;
    SourceOutcome outcome;
    outcome.kind = SourceOutcome::Kind::Failed;
    outcome.message = error.display();
    return outcome;
  }
  if (!deliver_queued(setup->deliveries, plan.use_float)) return std::nullopt;
  if (!deliver_numeric_buffers(setup->deliveries)) return std::nullopt;
  SourceOutcome outcome;
  const auto records = snapshot(*setup, plan.query_texts.size(), run->bytes_covered);
  outcome.results = results_list(records, std::nullopt, plan.use_float);
  if (!outcome.results) return std::nullopt;
  return outcome;
}

}  // namespace jolvan::python
