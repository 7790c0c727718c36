// Whole rows: one driver with the rows path as its only query, a count accumulator (so no
// matched value is ever built) and the walker's raw-span capture; each captured span becomes a
// line.
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "accumulate/accumulator.h"
#include "dfa_core/dfa.h"
#include "engine/engine.h"
#include "ndjson/ndjson_runs.h"
#include "ndjson/row_line.h"
#include "run/failure_error.h"
#include "pull/pull_scan.h"
#include "table/table_error.h"

namespace jolvan {
namespace {

// Scans for the rows path and turns the raw spans captured on the way into lines. step() lends its
// sink to collect(), which runs during the scan and passes the spans to take_row_lines, while
// lines_ counts what this step has produced. WholeRowQuery compiles the path and builds the engine
// with span capture on, and start_whole_row_run puts the pieces together. A failure that comes
// after some lines is held back for one step, so that those lines are delivered first.
class WholeRowRun final : public NdjsonRun, private PullOutput {
 public:
  WholeRowRun(std::unique_ptr<Engine> engine, std::unique_ptr<SourceReader> reader, bool no_rows)
      : scan_(std::move(engine), std::move(reader)), finished_(no_rows) {}

  std::expected<StepEnd, RunError> step(LineSink& sink) override {
    // Comes before the finished_ test because the failure set that flag too; in the other order
    // the held error would be lost behind an End.
    if (pending_error_) {
      RunError error = std::move(*pending_error_);
      pending_error_.reset();
      return std::unexpected(std::move(error));
    }
    if (finished_) return StepEnd::End;
    // collect() has no sink parameter, so the sink is lent through this member for the length of
    // the scan call and cleared right after it.
    sink_ = &sink;
    lines_ = 0;
    auto stepped = scan_.step(*this);
    sink_ = nullptr;
    if (!stepped) {
      finished_ = true;
      RunError error = run_error_of(stepped.error());
      // The lines completed before the failure go out first.
      if (lines_ == 0) return std::unexpected(std::move(error));
      pending_error_ = std::move(error);
      return StepEnd::Lines;
    }
    // A stop other than Queued is the last one. Lines made before it are still reported now, and
    // End follows at the next step.
    if (*stepped != jolvan::StepEnd::Queued) finished_ = true;
    return lines_ > 0 ? StepEnd::Lines : StepEnd::End;
  }

  SourceReader* reader() override { return scan_.reader(); }

 private:
  // After each buffer: the spans completed in it become lines.
  bool collect() override {
    lines_ += take_row_lines(scan_.engine().raw_spans(), *sink_);
    return lines_ > 0;
  }

  PullScan scan_;
  LineSink* sink_ = nullptr;
  std::size_t lines_ = 0;
  bool finished_ = false;
  std::optional<RunError> pending_error_;
};

}  // namespace

std::size_t take_row_lines(RawSpanCapture& spans, LineSink& sink) {
  for (const std::string& span : spans.spans()) {
    append_row_line(sink.text(), span);
    sink.end_line();
  }
  // Counted before the clear empties the list. Without the clear, the next buffer would write the
  // same rows again.
  const std::size_t lines = spans.spans().size();
  spans.clear_spans();
  return lines;
}

std::expected<WholeRowQuery, RunError> WholeRowQuery::compile(const NdjsonSpec& spec) {
  // One path goes in, so the front of the result is its automaton.
  auto automata = compile_queries(std::span(&spec.rows, 1));
  if (!automata) {
    return std::unexpected(table_error(RunError::Kind::QueryCompile, automata.error().display()));
  }
  return WholeRowQuery{std::make_shared<const QueryAutomaton>(std::move(automata->front())),
                       spec.limit};
}

std::expected<std::unique_ptr<Engine>, RunError> WholeRowQuery::build_engine(
    RunMode mode, const KernelDescriptor* kernel) const {
  const std::vector<std::vector<AccumulatorSpec>> per_query{{AccumulatorSpec{}}};
  auto counter = std::make_unique<AccumulatorSink>(per_query);
  DriverSetup setup;
  setup.query_count = 1;
  // Asked for here because the counter is moved into the setup two lines below.
  setup.recording_queries = counter->recording_queries();
  setup.limits.assign(1, limit);
  setup.sink = std::move(counter);
  auto driver = Driver::create(rows, std::move(setup));
  if (!driver) {
    return std::unexpected(table_error(RunError::Kind::InvalidInput, driver.error().message));
  }
  std::vector<Driver> drivers;
  drivers.push_back(std::move(*driver));

  EngineOptions engine_options;
  engine_options.mode = mode;
  engine_options.kernel = kernel;
  // take_row_lines reads its rows from this capture.
  engine_options.hooks.raw_spans = true;
  return std::make_unique<Engine>(std::move(drivers), engine_options);
}

std::expected<std::unique_ptr<NdjsonRun>, RunError> start_whole_row_run(
    const NdjsonSpec& spec, std::unique_ptr<SourceReader> reader,
    const NdjsonRunOptions& options) {
  auto query = WholeRowQuery::compile(spec);
  if (!query) return std::unexpected(std::move(query.error()));
  auto engine = query->build_engine(options.mode, options.kernel);
  if (!engine) return std::unexpected(std::move(engine.error()));
  // The path has been compiled by now, so a bad one is an error even with a limit of 0.
  const bool no_rows = spec.limit && *spec.limit == 0;
  return std::make_unique<WholeRowRun>(std::move(*engine), std::move(reader), no_rows);
}

}  // namespace jolvan
