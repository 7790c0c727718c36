// Test support for comparing a run in parallel byte ranges with the serial loop over the same
// input: an input held in a string, every field of a source's result rendered as text (doubles
// to the bit, value lists in their order), the values streams received, and the serial oracle.
// The ranged-run tests and the range differential fuzz target share it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "accumulate/accumulator.h"
#include "accumulate/value_queue.h"
#include "dfa_core/dfa.h"
#include "run/multi_source_scan.h"
#include "run/ranged_run.h"
#include "run/run_loop.h"
#include "source/range_input.h"
#include "support/memory_reader.h"
#include "support/range_support.h"
#include "support/scan_harness.h"

namespace jolvan::testing {

using StringInput = StringRangeInput;

inline std::string bits(double x) {
  std::ostringstream out;
  out << std::hexfloat << x << "/" << std::bit_cast<std::uint64_t>(x);
  return out.str();
}

template <typename T>
inline void field(std::ostringstream& out, const char* name, const std::optional<T>& value) {
  out << name << "=";
  if (!value) {
    out << "- ";
  } else if constexpr (std::is_same_v<T, double>) {
    out << bits(*value) << " ";
  } else {
    out << *value << " ";
  }
}

inline void entries(std::ostringstream& out, const char* name,
             const std::optional<std::vector<std::pair<Value, std::uint64_t>>>& list) {
  out << name << "=";
  if (!list) {
    out << "- ";
    return;
  }
  for (const auto& [value, count] : *list) out << render_value(value) << ":" << count << ",";
  out << " ";
}

// Every field of a record, doubles to the bit, value lists in their order.
inline std::string render(const ResultRecord& r) {
  std::ostringstream out;
  field(out, "count", r.count);
  field(out, "min", r.min);
  field(out, "max", r.max);
  field(out, "sum", r.sum);
  field(out, "mean", r.mean);
  field(out, "product", r.product);
  field(out, "values", r.values_count);
  field(out, "unique", r.values_unique_count);
  field(out, "count_unique", r.count_unique);
  field(out, "stopped_at", r.stopped_at);
  field(out, "exists", r.exists);
  out << "types=" << (r.types ? static_cast<int>(*r.types) : -1) << " skipped=" << r.agg_skipped
      << " ";
  entries(out, "mode", r.mode);
  entries(out, "value_counts", r.value_counts);
  return out.str();
}

inline std::string render(const SourceResult& result) {
  std::ostringstream out;
  for (const ResultRecord& record : result.records) out << render(record) << "\n";
  out << "covered=" << (result.bytes_covered ? std::to_string(*result.bytes_covered) : "-");
  if (result.failure) {
    if (const auto* scan = std::get_if<ScanFailure>(&*result.failure)) {
      out << " scan failure: " << scan->error.message() << " at " << scan->error.position
          << " near [" << scan->snippet << "]";
    } else if (const auto* io = std::get_if<IoError>(&*result.failure)) {
      out << " io failure: " << io->message;
    } else {
      out << " out of memory";
    }
  }
  return out.str();
}

using Streams = std::map<std::size_t, std::vector<std::string>>;

inline void collect(Streams& streams, std::vector<StreamValues>& taken) {
  for (StreamValues& stream : taken) {
    for (std::size_t i = 0; i < stream.values.size(); ++i) {
      streams[stream.stream].push_back(render_value(to_value(stream.values.take(i))));
    }
  }
}

// The oracle: the serial loop over buffers cut where the input's serial reader cuts them.
class SerialHost final : public RunHost {
 public:
  explicit SerialHost(AccumulatorScan& scan) : scan_(scan) {}
  void release_lock() override {}
  void acquire_lock() override {}
  std::expected<void, HostError> check_signals() override { return {}; }
  std::expected<bool, HostError> report_progress(std::uint64_t) override { return false; }
  std::expected<void, HostError> deliver_values() override {
    auto taken = scan_.take_queued_values();
    collect(streams, taken);
    return {};
  }
  Streams streams;

 private:
  AccumulatorScan& scan_;
};

struct Outcome {
  std::string result;
  Streams streams;
};

inline Outcome scan_serially(const ScanPlan& plan, const StringInput& input) {
  auto scan = AccumulatorScan::build(plan);
  if (!scan) return {"the scan could not be built: " + scan.error().message, {}};
  MemoryReader reader = MemoryReader::with_buffer_size(input.bytes(), input.serial_buffer_size());
  if (input.failing_offset) {
    reader.fail_at(*input.failing_offset / input.serial_buffer_size(),
                   IoError{IoError::Kind::Os, "disk on fire"});
  }
  SerialHost host(*scan);
  const auto run = run_single_source(scan->engine(), reader, host, {});
  return {render(source_result_of(*scan, run).value()), std::move(host.streams)};
}

inline constexpr AccumulatorKind kEveryReducer[] = {
    AccumulatorKind::Count, AccumulatorKind::CountUnique, AccumulatorKind::ValueCounts,
    AccumulatorKind::Min,   AccumulatorKind::Max,         AccumulatorKind::Sum,
    AccumulatorKind::Mean,  AccumulatorKind::Product,     AccumulatorKind::Mode,
    AccumulatorKind::Types, AccumulatorKind::Values,      AccumulatorKind::ValuesUnique,
};

inline std::vector<AccumulatorSpec> every_accumulator() {
  std::vector<AccumulatorSpec> specs;
  for (AccumulatorKind kind : kEveryReducer) {
    const bool stream = kind == AccumulatorKind::Values || kind == AccumulatorKind::ValuesUnique;
    specs.push_back({kind, stream, false});
  }
  return specs;
}

// A plan of `queries`, each with every accumulator (streams included); fails when they do not
// compile.
inline std::expected<ScanPlan, std::string> plan_with_every_accumulator(
    const std::vector<std::string>& queries) {
  ScanPlan plan;
  for (std::size_t i = 0; i < queries.size(); ++i) plan.accumulators.push_back(every_accumulator());
  auto automata = compile_queries(queries);
  if (!automata) return std::unexpected("the queries do not compile");
  for (QueryAutomaton& automaton : *automata) {
    plan.automata.push_back(std::make_shared<const QueryAutomaton>(std::move(automaton)));
  }
  return plan;
}

// The calling thread's side of a ranged run that only collects the values streamed to it.
class CollectingRangedHost final : public RangedRunHost {
 public:
  void release_lock() override {}
  void acquire_lock() override {}
  std::expected<void, HostError> check_signals() override { return {}; }
  std::expected<void, HostError> deliver_values(std::vector<StreamValues>& taken) override {
    collect(streams, taken);
    return {};
  }
  std::expected<bool, HostError> report_progress(std::uint64_t,
                                                 const std::vector<ResultRecord>&) override {
    return false;
  }
  Streams streams;
};

}  // namespace jolvan::testing
