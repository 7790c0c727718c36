// Profile benchmark: the full walk that describe() forces (nothing skipped, key text kept) with
// a profile hook that does nothing, beside the same walk feeding the structural profile, so the
// profile's own cost shows apart from stage 1 and the walker. Best of several runs per row, in
// wall seconds and in CPU seconds of the scanning thread (which a busy machine disturbs less).
//
// Usage: profile_bench <events.ndjson> [megabytes]   (bench/run_scan_bench.sh builds it)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/run_mode.h"
#include "profile/structural_profile.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Timing {
  double wall = 1e30;
  double cpu = 1e30;
};

std::string read_prefix(const char* path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(limit, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(limit));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  // Whole records only, so that the scan ends cleanly.
  bytes.resize(bytes.rfind('\n') + 1);
  return bytes;
}

class NoProfile final : public jolvan::ProfileHook {
 public:
  void on_container_open(jolvan::ContainerKind, const jolvan::PathView&) override { ++events; }
  void on_scalar(jolvan::JsonType, std::string_view, const jolvan::PathView&) override {
    ++events;
  }
  std::uint64_t events = 0;
};

// Keeps the best wall and CPU times of one more walk in `best`.
void walk(const std::string& data, jolvan::RunMode mode, jolvan::ProfileHook& hook, Timing& best) {
  jolvan::EngineOptions options;
  options.mode = mode;
  options.hooks.profile = &hook;
  jolvan::Engine engine(std::vector<jolvan::Driver>{}, options);
  const std::size_t buffer = jolvan::buffer_size(mode);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const auto start = Clock::now();
  const double start_cpu = thread_seconds();
  for (std::size_t at = 0; at < data.size(); at += buffer) {
    const std::size_t n = std::min(buffer, data.size() - at);
    engine.scan({bytes + at, n});
    engine.advance(n);
  }
  const bool failed = !engine.finish_end_of_input();
  best.cpu = std::min(best.cpu, thread_seconds() - start_cpu);
  best.wall = std::min(best.wall, std::chrono::duration<double>(Clock::now() - start).count());
  if (failed) {
    std::fprintf(stderr, "the scan failed\n");
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <events.ndjson> [megabytes]\n", argv[0]);
    return 2;
  }
  const std::size_t megabytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 200;
  const std::string data = read_prefix(argv[1], megabytes * 1'000'000);
  const double gigabytes = static_cast<double>(data.size()) / 1e9;
  std::printf("input: %s, first %.0f MB, best of 5\n\n", argv[1], data.size() / 1e6);
  std::printf("%-40s %10s %10s %10s\n", "full walk", "seconds", "GB/s", "cpu s");
  for (const auto mode : {jolvan::RunMode::Batched, jolvan::RunMode::Pipelined}) {
    const char* name = mode == jolvan::RunMode::Batched ? "batched" : "pipelined";
    Timing bare;
    Timing profiled;
    std::size_t paths = 0;
    for (int i = 0; i < 5; ++i) {
      NoProfile none;
      walk(data, mode, none, bare);
      jolvan::StructuralProfile profile(1000);
      walk(data, mode, profile, profiled);
      paths = profile.paths().size();
    }
    std::printf("%-40s %10.3f %10.2f %10.3f\n",
                (std::string(name) + ", hook that does nothing").c_str(), bare.wall,
                gigabytes / bare.wall, bare.cpu);
    std::printf("%-40s %10.3f %10.2f %10.3f   %zu paths\n",
                (std::string(name) + ", structural profile").c_str(), profiled.wall,
                gigabytes / profiled.wall, profiled.cpu, paths);
  }
  return 0;
}
