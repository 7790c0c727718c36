// Profile benchmark: the full walk that describe() forces (nothing skipped, key text kept) with
// a profile hook that does nothing, beside the same walk feeding the structural profile, so the
// profile's own cost shows apart from stage 1 and the walker. Best of several runs per row.
//
// Usage: profile_bench <events.ndjson> [megabytes]   (bench/run_scan_bench.sh builds it)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/run_mode.h"
#include "profile/structural_profile.h"

namespace {

using Clock = std::chrono::steady_clock;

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

double walk_seconds(const std::string& data, jolvan::RunMode mode, jolvan::ProfileHook& hook) {
  jolvan::EngineOptions options;
  options.mode = mode;
  options.hooks.profile = &hook;
  jolvan::Engine engine(std::vector<jolvan::Driver>{}, options);
  const std::size_t buffer = jolvan::buffer_size(mode);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
  const auto start = Clock::now();
  for (std::size_t at = 0; at < data.size(); at += buffer) {
    const std::size_t n = std::min(buffer, data.size() - at);
    engine.scan({bytes + at, n});
    engine.advance(n);
  }
  const bool failed = !engine.finish_end_of_input();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (failed) {
    std::fprintf(stderr, "the scan failed\n");
    std::exit(1);
  }
  return seconds;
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
  std::printf("%-40s %10s %10s\n", "full walk", "seconds", "GB/s");
  for (const auto mode : {jolvan::RunMode::Batched, jolvan::RunMode::Pipelined}) {
    const char* name = mode == jolvan::RunMode::Batched ? "batched" : "pipelined";
    double bare = 1e30;
    double profiled = 1e30;
    std::size_t paths = 0;
    for (int i = 0; i < 5; ++i) {
      NoProfile none;
      bare = std::min(bare, walk_seconds(data, mode, none));
      jolvan::StructuralProfile profile(1000);
      profiled = std::min(profiled, walk_seconds(data, mode, profile));
      paths = profile.paths().size();
    }
    std::printf("%-40s %10.3f %10.2f\n", (std::string(name) + ", hook that does nothing").c_str(),
                bare, gigabytes / bare);
    std::printf("%-40s %10.3f %10.2f   %zu paths\n",
                (std::string(name) + ", structural profile").c_str(), profiled,
                gigabytes / profiled, paths);
  }
  return 0;
}
