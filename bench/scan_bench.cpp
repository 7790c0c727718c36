// Scan benchmark: stage-1 throughput of every kernel, and a full selective scan (`repo.name` of
// every NDJSON record) in batched and pipelined mode, beside a DOM-free reference parser reading
// the same field from the same bytes.
//
// Usage: scan_bench <events.ndjson>   (bench/run_scan_bench.sh makes the file and runs this)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <simdjson.h>

#include "classification_kernel/classify.h"
#include "classification_kernel/kernel.h"
#include "dfa_core/dfa.h"
#include "engine/driver.h"
#include "engine/engine.h"
#include "engine/match_sink.h"
#include "engine/run_mode.h"

namespace {

using Clock = std::chrono::steady_clock;

// A path that cannot be opened gives an empty string rather than an error.
std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Returns the shortest of `repeats` timings. The body runs afresh each time, so whatever it
// captures by reference carries over from run to run: a sum keeps growing, an assigned value is
// that of the last run.
template <typename Body>
double best_seconds(int repeats, Body body) {
  double best = 1e30;
  for (int i = 0; i < repeats; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

double stage1_seconds(const std::string& data, const jolvan::KernelDescriptor& kernel) {
  // Whole 64-byte blocks only: 1000 bytes make 15 blocks, and the last 40 bytes are left
  // unclassified.
  const std::size_t blocks = data.size() / 64;
  std::vector<jolvan::ClassifiedBlock> out(128);
  std::uint64_t checksum = 0;
  const double seconds = best_seconds(3, [&] {
    // The carry starts fresh in each timed pass and then goes through all its batches in order,
    // since a block's classification can depend on what came before it, such as an open string.
    jolvan::ClassifierCarry carry;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t b = 0; b < blocks; b += 128) {
      // The last batch may be short: 300 blocks go as 128, 128 and 44, which keeps both the input
      // reads and the writes to `out` in bounds.
      const std::size_t n = std::min<std::size_t>(128, blocks - b);
      jolvan::classify_blocks_with(kernel, bytes + b * 64, n, carry, out.data());
      checksum += out[0].positions;
    }
  });
  // Using the checksum in a visible effect keeps the optimiser from treating the classification
  // results as unused.
  if (checksum == 42) std::puts("");
  return seconds;
}

// Counts string matches, as the simplest accumulator would.
class CountingSink final : public jolvan::MatchSink {
 public:
  bool accept(jolvan::MatchEvent&) override {
    ++count;
    return true;
  }
  std::uint64_t count = 0;
};

std::uint64_t jolvan_scan(const std::string& data, jolvan::RunMode mode,
                          const jolvan::QueryAutomaton& automaton) {
  auto sink = std::make_unique<CountingSink>();
  // Taken before ownership moves through the setup and the driver into the engine; it is valid
  // only while the engine lives.
  CountingSink* counter = sink.get();
  jolvan::DriverSetup setup;
  setup.query_count = 1;
  setup.sink = std::move(sink);
  // The automaton is compiled once by the caller, but this copy and the building of driver and
  // engine fall inside the timed body.
  auto driver = jolvan::Driver::create(std::make_shared<const jolvan::QueryAutomaton>(automaton),
                                       std::move(setup));
  std::vector<jolvan::Driver> drivers;
  drivers.push_back(std::move(*driver));
  jolvan::EngineOptions options;
  options.mode = mode;
  jolvan::Engine engine(std::move(drivers), options);
  const std::size_t buffer = jolvan::buffer_size(mode);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  for (std::size_t at = 0; at < data.size(); at += buffer) {
    const std::size_t n = std::min(buffer, data.size() - at);
    engine.scan({bytes + at, n});
    engine.advance(n);
  }
  (void)engine.finish_end_of_input();
  // Read after the end of input has been signalled, and before the engine and the sink it owns are
  // destroyed.
  return counter->count;
}

std::uint64_t reference_scan(simdjson::ondemand::parser& parser,
                             const simdjson::padded_string& padded) {
  std::uint64_t count = 0;
  simdjson::ondemand::document_stream stream;
  // The batch size is 16 MiB, and each document has to fit within one batch. A nonzero error code
  // ends the scan with a count of 0.
  if (parser.iterate_many(padded, 1 << 24).get(stream)) return 0;
  for (auto doc : stream) {
    std::string_view name;
    // `get` returns an error code that is zero on success, so a record whose `repo.name` is
    // missing or not a string is not counted.
    if (!doc["repo"]["name"].get_string().get(name)) ++count;
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <events.ndjson>\n", argv[0]);
    return 2;
  }
  const std::string data = read_file(argv[1]);
  const double gigabytes = static_cast<double>(data.size()) / 1e9;
  std::printf("input: %s, %.0f MB\nactive kernel: %s\n\n", argv[1], data.size() / 1e6,
              jolvan::active_kernel().name);

  std::printf("%-34s %10s %10s\n", "stage 1 (kernel + combine)", "seconds", "GB/s");
  for (const jolvan::KernelDescriptor& k : jolvan::all_kernels()) {
    // Running a kernel whose instructions this CPU lacks would crash the process.
    if (!k.available()) continue;
    const double s = stage1_seconds(data, k);
    std::printf("%-34s %10.3f %10.2f\n", k.name, s, gigabytes / s);
  }

  const std::vector<std::string> texts{"repo.name"};
  auto automata = jolvan::compile_queries(texts);
  if (!automata) return 1;
  const jolvan::QueryAutomaton& automaton = automata->front();

  std::printf("\n%-34s %10s %10s %10s\n", "full scan, repo.name of every record", "seconds",
              "GB/s", "matches");
  std::uint64_t matches = 0;
  for (const auto mode : {jolvan::RunMode::Batched, jolvan::RunMode::Pipelined}) {
    const double s = best_seconds(3, [&] { matches = jolvan_scan(data, mode, automaton); });
    std::printf("%-34s %10.3f %10.2f %10llu\n",
                mode == jolvan::RunMode::Batched ? "jolvan batched" : "jolvan pipelined", s,
                gigabytes / s, static_cast<unsigned long long>(matches));
  }
  // simdjson reads past the end of its input and needs padding there; this copy is made outside
  // the timing. The parser is shared by the three runs, so later ones can reuse its buffers.
  const simdjson::padded_string padded(data);
  simdjson::ondemand::parser parser;
  const double s = best_seconds(3, [&] { matches = reference_scan(parser, padded); });
  std::printf("%-34s %10.3f %10.2f %10llu\n", "simdjson On-Demand (iterate_many)", s,
              gigabytes / s, static_cast<unsigned long long>(matches));
  return 0;
}
