// Accumulator benchmark: the Query workloads of the peers' benchmark (distinct repo.name + sum
// repo.id, value counts of type + mean payload.size, every actor.login queued as for into=)
// scanned from memory on one thread in batched mode, so that no I/O and no second thread blur
// the accumulators' share. Prints the best of five runs and nanoseconds per matched value.
//
// Usage: accumulator_bench <events.ndjson>   (bench/accumulator_bench.py --dense makes a file
// in which the accumulators rather than the scan take most of the time)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "accumulate/accumulating_drivers.h"
#include "engine/engine.h"
#include "engine/run_mode.h"

namespace {

using Clock = std::chrono::steady_clock;
using jolvan::AccumulatorKind;

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

struct Workload {
  const char* name;
  std::vector<std::string> queries;
  std::vector<std::vector<jolvan::AccumulatorSpec>> accumulators;
};

// Scans `data` once; returns the number of matched values (the first query's count) and
// empties the value queues after every buffer, as a run hands them to Python.
std::uint64_t run(const std::string& data, const Workload& workload) {
  auto automata = jolvan::compile_queries(workload.queries);
  std::vector<std::shared_ptr<const jolvan::QueryAutomaton>> shared;
  for (auto& automaton : *automata) {
    shared.push_back(std::make_shared<const jolvan::QueryAutomaton>(std::move(automaton)));
  }
  auto built = jolvan::build_accumulating_drivers(shared, workload.accumulators, std::nullopt);
  jolvan::Engine engine(std::move(built->drivers),
                        jolvan::EngineOptions{jolvan::RunMode::Batched, nullptr, {}});
  const std::size_t buffer = jolvan::buffer_size(jolvan::RunMode::Batched);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  std::uint64_t queued = 0;
  for (std::size_t at = 0; at < data.size(); at += buffer) {
    const std::size_t n = std::min(buffer, data.size() - at);
    engine.scan({bytes + at, n});
    engine.advance(n);
    for (jolvan::AccumulatorSink* sink : built->sinks.sinks()) {
      for (jolvan::AccumulatorState& state : sink->states()) {
        queued += state.queue.size();
        state.queue.clear();
      }
    }
  }
  (void)engine.finish_end_of_input();
  const auto records = built->sinks.snapshot(std::nullopt);
  return records[0].count.value_or(queued);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <events.ndjson>\n", argv[0]);
    return 2;
  }
  const std::string data = read_file(argv[1]);
  std::printf("input: %s, %.0f MB, one thread, batched, from memory\n\n", argv[1],
              data.size() / 1e6);
  const auto spec = [](AccumulatorKind kind, bool delivers = false) {
    return jolvan::AccumulatorSpec{kind, delivers, false};
  };
  const std::vector<Workload> workloads{
      {"scan only: count repo.name", {"repo.name"}, {{spec(AccumulatorKind::Count)}}},
      {"distinct repo.name + sum repo.id",
       {"repo.name", "repo.id"},
       {{spec(AccumulatorKind::Count), spec(AccumulatorKind::CountUnique)},
        {spec(AccumulatorKind::Sum)}}},
      {"value counts of type + mean payload.size",
       {"type", "payload.size"},
       {{spec(AccumulatorKind::Count), spec(AccumulatorKind::ValueCounts)},
        {spec(AccumulatorKind::Mean)}}},
      {"every actor.login queued (into=)",
       {"actor.login"},
       {{spec(AccumulatorKind::Count), spec(AccumulatorKind::Values, true)}}},
  };
  std::printf("%-44s %9s %9s %12s\n", "workload", "seconds", "MB/s", "matches");
  for (const Workload& workload : workloads) {
    double best = 1e30;
    std::uint64_t matches = 0;
    for (int i = 0; i < 5; ++i) {
      const auto start = Clock::now();
      matches = run(data, workload);
      best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
    }
    std::printf("%-44s %9.3f %9.0f %12llu\n", workload.name, best, data.size() / 1e6 / best,
                static_cast<unsigned long long>(matches));
  }
  return 0;
}
