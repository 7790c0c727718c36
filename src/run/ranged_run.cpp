#include "run/ranged_run.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "accumulate/accumulator_merge.h"
#include "run/root_array_split.h"

namespace jolvan {
namespace {

// A range's engine and accumulators; sums, means and products keep their numbers so that the
// part folds into the results before it exactly.
class AccumulatorPart final : public RangePart {
 public:
  explicit AccumulatorPart(AccumulatorScan scan) : scan_(std::move(scan)) {}
  Engine& engine() override { return scan_.engine(); }
  AccumulatorScan& scan() { return scan_; }

 private:
  AccumulatorScan scan_;
};

AccumulatorScan& scan_of(RangePart& part) { return static_cast<AccumulatorPart&>(part).scan(); }

// The query side of a ranged run: `merged` holds the results of every folded byte.
class AccumulatorRanges final : public RangeClient {
 public:
  AccumulatorRanges(const ScanPlan& plan, RangedRunHost& host, const RangedRunOptions& options,
                    AccumulatorScan& merged)
      : plan_(plan), host_(host), options_(options), merged_(merged) {}

  std::unique_ptr<RangePart> build_part(std::uint64_t start) const override {
    auto built = AccumulatorScan::build(plan_);
    if (!built) return nullptr;
    auto part = std::make_unique<AccumulatorPart>(std::move(*built));
    part->scan().keep_numbers_for_merge();
    part->engine().advance(static_cast<std::size_t>(start));
    if (options_.cuts_between_root_array_elements) {
      part->engine().cut_between_root_array_elements(start > 0);
    }
    return part;
  }

  void took_range(RangePart& tail, RangeRunControl& control) override {
    deliver_values(scan_of(tail), control);
  }

  // Progress is reported when an interval of bytes has been merged since the last report.
  bool fold(std::unique_ptr<RangePart> tail, std::uint64_t end,
            RangeRunControl& control) override {
    AccumulatorScan& scan = scan_of(*tail);
    if (!deliver_values(scan, control)) return false;
    merge_later_sinks(merged_.sinks(), scan.sinks());
    tail.reset();
    if (!options_.progress_interval || end - last_report_ < *options_.progress_interval) {
      return false;
    }
    last_report_ = end;
    bool stopped = false;
    control.with_lock([&] {
      if (!control.check_signals()) return;
      auto stop = host_.report_progress(end, merged_.snapshot(end));
      if (!stop) {
        control.abort_with(std::move(stop.error()));
      } else if (*stop) {
        result_ = SourceResult{merged_.snapshot(end), end, std::nullopt};
        stopped = true;
      }
    });
    return stopped;
  }

  void fail(RangePart& tail, SourceFailure failure) override {
    if (std::holds_alternative<OutOfMemory>(failure)) {
      result_ = SourceResult{{}, {}, OutOfMemory{}};
      return;
    }
    // The partial results: every merged byte and the failing scan's, up to the failure.
    merge_later_sinks(merged_.sinks(), scan_of(tail).sinks());
    result_ = SourceResult{merged_.snapshot(std::nullopt), std::nullopt, std::move(failure)};
  }

  // Values queued while finishing (an atom the input ended in) are not delivered: the input
  // then always fails, as in the serial loop, which delivers before it finishes.
  void finish(RangePart& tail) override {
    merge_later_sinks(merged_.sinks(), scan_of(tail).sinks());
    result_ = SourceResult{merged_.snapshot(std::nullopt), std::nullopt, std::nullopt};
  }

  std::optional<SourceResult>& result() { return result_; }

 private:
  // Hands the tail's queued values to the host, without the distinct values seen before it.
  // False when the host failed (the run aborts).
  bool deliver_values(AccumulatorScan& tail, RangeRunControl& control) {
    drop_values_seen_earlier(tail.sinks(), merged_.sinks());
    std::vector<StreamValues> streams = tail.take_queued_values();
    if (streams.empty()) return true;
    bool delivered = true;
    control.with_lock([&] {
      if (auto done = host_.deliver_values(streams); !done) {
        control.abort_with(std::move(done.error()));
        delivered = false;
      }
    });
    return delivered;
  }

  const ScanPlan& plan_;
  RangedRunHost& host_;
  const RangedRunOptions& options_;
  AccumulatorScan& merged_;
  std::uint64_t last_report_ = 0;
  std::optional<SourceResult> result_;
};

}  // namespace

bool reads_whole_input(const ScanPlan& plan) {
  if (plan.limit) return false;
  return std::none_of(plan.accumulators.begin(), plan.accumulators.end(), [](const auto& specs) {
    return !specs.empty() && std::all_of(specs.begin(), specs.end(), [](const AccumulatorSpec& s) {
      return s.kind == AccumulatorKind::Exists;
    });
  });
}

bool splits_between_root_array_elements(const ScanPlan& plan) {
  return splits_between_root_array_elements(
      std::span<const std::shared_ptr<const QueryAutomaton>>(plan.automata));
}

namespace {

// Runs the query's client over whichever ranges `run` scans.
template <typename RunParts>
std::expected<SourceResult, MultiSourceFailure> run_query_ranges(const ScanPlan& plan,
                                                                 RangedRunHost& host,
                                                                 const RangedRunOptions& options,
                                                                 RunParts run) {
  ScanPlan batched = plan;
  batched.mode = RunMode::Batched;  // each worker is one thread
  auto merged = AccumulatorScan::build(batched);
  if (!merged) return std::unexpected(std::move(merged.error()));
  AccumulatorRanges client(batched, host, options, *merged);
  if (auto ran = run(client); !ran) return std::unexpected(std::move(ran.error()));
  if (!client.result()) {
    return std::unexpected(InternalError{"a ranged run ended without a result"});
  }
  return std::move(*client.result());
}

}  // namespace

std::expected<SourceResult, MultiSourceFailure> run_ranges(RangeSource& source,
                                                           const ScanPlan& plan,
                                                           RangedRunHost& host,
                                                           const RangedRunOptions& options) {
  return run_query_ranges(plan, host, options, [&](RangeClient& client) {
    return run_range_parts(source, client, host, options);
  });
}

std::expected<SourceResult, MultiSourceFailure> run_ranges(const RangeInput& input,
                                                           std::span<const std::uint64_t> starts,
                                                           const ScanPlan& plan,
                                                           RangedRunHost& host,
                                                           const RangedRunOptions& options) {
  return run_query_ranges(plan, host, options, [&](RangeClient& client) {
    return run_range_parts(input, starts, client, host, options);
  });
}

}  // namespace jolvan
