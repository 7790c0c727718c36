// Reading a plain file into the scan: the reader alone, and the reader feeding a full selective
// scan (`repo.name` of every NDJSON record), in batched and pipelined mode, each with read()
// into a buffer and with windows of the file's mapping (the reader the factory opens). Prints
// the wall time of the fastest run and its user and system CPU seconds; with read() the system
// time is mostly the kernel's copy out of the page cache, which the mapping spares.
//
// Usage: read_bench <events.ndjson> [--repeat N]
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dfa_core/dfa.h"
#include "engine/driver.h"
#include "engine/engine.h"
#include "engine/match_sink.h"
#include "engine/run_mode.h"
#include "source/raw_file_reader.h"
#include "source/reader_factory.h"
#include "source/unique_fd.h"

namespace {

struct Cost {
  double wall = 0;
  double user = 0;
  double system = 0;
};

double now(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

// The fastest of `repeat` runs by the wall clock, with the CPU seconds of all threads it used.
template <typename Body>
Cost fastest(int repeat, Body body) {
  Cost best{1e30, 0, 0};
  for (int i = 0; i < repeat; ++i) {
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const double start = now(CLOCK_MONOTONIC);
    body();
    const double wall = now(CLOCK_MONOTONIC) - start;
    getrusage(RUSAGE_SELF, &after);
    if (wall < best.wall) {
      best = {wall, seconds(after.ru_utime) - seconds(before.ru_utime),
              seconds(after.ru_stime) - seconds(before.ru_stime)};
    }
  }
  return best;
}

class CountingSink final : public jolvan::MatchSink {
 public:
  bool accept(jolvan::MatchEvent&) override {
    ++count;
    return true;
  }
  std::uint64_t count = 0;
};

enum class Reading { Read, Map };

std::unique_ptr<jolvan::SourceReader> open_or_die(const char* path, std::size_t buffer,
                                                  Reading reading) {
  if (reading == Reading::Read) {
    auto file = jolvan::open_read_only(path);
    if (!file) {
      std::fprintf(stderr, "cannot open %s\n", path);
      std::exit(1);
    }
    return std::make_unique<jolvan::RawFileReader>(std::move(*file), buffer);
  }
  auto reader = jolvan::open_file_reader(path, jolvan::Compression::Unspecified, false, buffer);
  if (!reader) {
    std::fprintf(stderr, "%s\n", reader.error().message.c_str());
    std::exit(1);
  }
  return std::move(*reader);
}

std::uint64_t read_only(const char* path, jolvan::RunMode mode, Reading reading) {
  auto reader = open_or_die(path, jolvan::buffer_size(mode), reading);
  std::uint64_t total = 0;
  for (;;) {
    auto buffer = reader->next();
    if (!buffer || buffer->empty()) break;
    total += buffer->size();
  }
  return total;
}

std::uint64_t read_and_scan(const char* path, jolvan::RunMode mode, Reading reading,
                            const jolvan::QueryAutomaton& automaton) {
  auto sink = std::make_unique<CountingSink>();
  CountingSink* counter = sink.get();
  jolvan::DriverSetup setup;
  setup.query_count = 1;
  setup.sink = std::move(sink);
  auto driver = jolvan::Driver::create(std::make_shared<const jolvan::QueryAutomaton>(automaton),
                                       std::move(setup));
  std::vector<jolvan::Driver> drivers;
  drivers.push_back(std::move(*driver));
  jolvan::EngineOptions options;
  options.mode = mode;
  jolvan::Engine engine(std::move(drivers), options);
  auto reader = open_or_die(path, jolvan::buffer_size(mode), reading);
  for (;;) {
    auto buffer = reader->next();
    if (!buffer || buffer->empty()) break;
    engine.scan(*buffer);
    engine.advance(buffer->size());
  }
  (void)engine.finish_end_of_input();
  return counter->count;
}

void print(const char* what, const Cost& cost, double megabytes) {
  std::printf("%-32s %8.3f %8.0f %8.3f %8.3f\n", what, cost.wall, megabytes / cost.wall,
              cost.user, cost.system);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <events.ndjson> [--repeat N]\n", argv[0]);
    return 2;
  }
  int repeat = 5;
  if (argc >= 4 && std::strcmp(argv[2], "--repeat") == 0) repeat = std::max(1, std::atoi(argv[3]));
  const char* path = argv[1];
  const double megabytes =
      static_cast<double>(read_only(path, jolvan::RunMode::Batched, Reading::Read)) / 1e6;
  auto automata = jolvan::compile_queries(std::vector<std::string>{"repo.name"});
  if (!automata) return 1;
  const jolvan::QueryAutomaton& automaton = automata->front();

  std::printf("%s: %.0f MB, fastest of %d runs\n\n", path, megabytes, repeat);
  std::printf("%-32s %8s %8s %8s %8s\n", "what", "seconds", "MB/s", "user s", "system s");
  using jolvan::RunMode;
  for (const RunMode mode : {RunMode::Batched, RunMode::Pipelined}) {
    const bool batched = mode == RunMode::Batched;
    for (const Reading reading : {Reading::Read, Reading::Map}) {
      const std::string how = reading == Reading::Read ? "read()" : "map";
      print((how + (batched ? " only, 1 MiB buffers" : " only, 4 MiB buffers")).c_str(),
            fastest(repeat, [&] { read_only(path, mode, reading); }), megabytes);
    }
    for (const Reading reading : {Reading::Read, Reading::Map}) {
      const std::string how = reading == Reading::Read ? "read()" : "map";
      print((how + (batched ? " + scan, batched" : " + scan, pipelined")).c_str(),
            fastest(repeat, [&] { read_and_scan(path, mode, reading, automaton); }), megabytes);
    }
  }
  return 0;
}
