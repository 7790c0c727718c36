// Stage-1 throughput beside a plain memory read of the same bytes: each kernel alone and kernel
// plus combination step, over a 256 MB buffer of JSON. With a path argument the buffer repeats
// that file; otherwise synthetic NDJSON.
// Two settings: streaming once through all 256 MB (bounded by memory bandwidth), and passes over
// one 1 MiB window, the size of a batched-mode buffer, which the reader has just written and
// which therefore sits in cache when stage 1 runs. Every figure is the fastest pass, timed both
// by the wall clock and by the thread's CPU clock (which a busy machine distorts less); the
// "x read" columns divide stage 1's CPU-clock throughput by the memory read's.
// --kernel NAME measures that kernel only (the memory read is always measured); --window-kib N
// sets the in-cache window (a CPU whose L2 holds just 1 MiB keeps a smaller window steadier).
//   build/bench/bench/stage1_bench [file.json] [--repeat N] [--kernel NAME] [--window-kib N]
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "classification_kernel/classify.h"
#include "classification_kernel/kernel.h"

namespace {

using jolvan::ClassifiedBlock;
using jolvan::ClassifierCarry;
using jolvan::KernelFn;
using jolvan::RawMasks;

constexpr size_t kBufferBytes = size_t{256} << 20;
constexpr size_t kBatchBlocks = 8;  // the engine's batched-mode group
constexpr size_t kDefaultWindowBytes = size_t{1} << 20;

struct AlignedBuffer {
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> bytes;
  size_t size = 0;
};

// The bytes one measurement classifies: `passes` runs over the first `window` bytes.
struct Workload {
  const uint8_t* bytes;
  size_t window;
  size_t passes;
};

// Throughput of the fastest pass by each clock, in GB/s.
struct Rate {
  double wall = 0;
  double cpu = 0;
};

std::string read_file(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// NDJSON records shaped like API event logs: nested objects, short and long strings with
// escapes and non-ASCII text, integers, floats, booleans and nulls.
std::string synthetic_records() {
  std::mt19937_64 rng(42);
  std::string text;
  const char* words[] = {"push", "open", "fork", "watch", "release", "caf\xC3\xA9", "na\\\"me"};
  for (int i = 0; i < 2000; ++i) {
    const char* word = words[rng() % std::size(words)];
    text += "{\"id\":\"" + std::to_string(rng() % 100000000000ULL) + "\",\"type\":\"" + word +
            "Event\",\"actor\":{\"id\":" + std::to_string(rng() % 1000000) + ",\"login\":\"user-" +
            std::to_string(rng() % 5000) + "\",\"url\":\"https://api.example.com/users/u" +
            std::to_string(i) + "\"},\"payload\":{\"size\":" + std::to_string(rng() % 20) +
            ",\"ratio\":" + std::to_string(static_cast<double>(rng() % 10000) / 97.0) +
            ",\"public\":" + (rng() % 2 ? "true" : "false") +
            ",\"note\":null,\"tags\":[\"a\",\"b\\\\c\"," + std::to_string(rng() % 9) +
            "],\"message\":\"Fix parser: handle {brackets} and [lists], " +
            "keep \\\"quotes\\\" \xE2\x9C\x93\"}}\n";
  }
  return text;
}

AlignedBuffer make_buffer(const std::string& pattern) {
  AlignedBuffer buffer;
  buffer.size = kBufferBytes;
  buffer.bytes.reset(static_cast<uint8_t*>(std::aligned_alloc(64, kBufferBytes)));
  for (size_t at = 0; at < kBufferBytes; at += pattern.size()) {
    std::copy_n(pattern.data(), std::min(pattern.size(), kBufferBytes - at),
                buffer.bytes.get() + at);
  }
  return buffer;
}

double seconds_of(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Times every pass on its own and keeps the fastest by each clock, so that bursts of load from
// other processes on a shared machine do not drag the figures down.
template <typename Body>
Rate best_rate(const Workload& work, int repetitions, Body body) {
  double best_wall = 1e30, best_cpu = 1e30;
  for (int r = 0; r < repetitions; ++r) {
    for (size_t pass = 0; pass < work.passes; ++pass) {
      const double wall = seconds_of(CLOCK_MONOTONIC);
      const double cpu = seconds_of(CLOCK_THREAD_CPUTIME_ID);
      body();
      const double cpu_seconds = seconds_of(CLOCK_THREAD_CPUTIME_ID) - cpu;
      const double wall_seconds = seconds_of(CLOCK_MONOTONIC) - wall;
      // A virtual machine's thread clock now and then reports a short pass as taking (almost)
      // no time; a pass that did not spend at least half its wall time on the CPU is not used.
      if (cpu_seconds >= 0.5 * wall_seconds) best_cpu = std::min(best_cpu, cpu_seconds);
      best_wall = std::min(best_wall, wall_seconds);
    }
  }
  const double bytes = static_cast<double>(work.window);
  return Rate{bytes / best_wall / 1e9, bytes / best_cpu / 1e9};
}

// Folds results into a value the optimiser cannot discard.
volatile uint64_t g_sink;

#if defined(__x86_64__)
// One full-width load of every 64-byte line, folded with OR: the least work that still brings
// every byte into a register, which is what any stage 1 has to do.
__attribute__((target("avx512f"))) uint64_t read_lines_avx512(const uint8_t* bytes,
                                                               size_t size) {
  __m512i fold = _mm512_setzero_si512();
  for (size_t at = 0; at + 64 <= size; at += 64) {
    fold = _mm512_or_si512(fold, _mm512_load_si512(bytes + at));
  }
  return static_cast<uint64_t>(_mm512_reduce_or_epi64(fold));
}
#endif

uint64_t read_lines_portable(const uint8_t* bytes, size_t size) {
  uint64_t fold = 0;
  for (size_t at = 0; at + 64 <= size; at += 64) {
    uint64_t line[8];
    std::memcpy(line, bytes + at, sizeof line);
    for (uint64_t word : line) fold |= word;
  }
  return fold;
}

Rate memory_read(const Workload& work, int repetitions) {
  return best_rate(work, repetitions, [&] {
#if defined(__x86_64__)
    if (jolvan::cpu_has_avx512()) {
      g_sink = read_lines_avx512(work.bytes, work.window);
      return;
    }
#endif
    g_sink = read_lines_portable(work.bytes, work.window);
  });
}

Rate kernel_alone(const Workload& work, int repetitions, KernelFn kernel) {
  return best_rate(work, repetitions, [&] {
    uint64_t fold = 0;
    for (size_t i = 0; i < work.window / 64; ++i) {
      const RawMasks m = kernel(work.bytes + i * 64);
      fold ^= m.separators ^ m.whitespace ^ m.quotes ^ m.backslashes ^ m.opens ^ m.closes;
    }
    g_sink = fold;
  });
}

// Classifies in groups of 8 blocks into a small local array, as the engine's batched mode does.
Rate kernel_and_combine(const Workload& work, int repetitions,
                        const jolvan::KernelDescriptor& kernel) {
  return best_rate(work, repetitions, [&] {
    uint64_t fold = 0;
    ClassifierCarry carry;
    ClassifiedBlock batch[kBatchBlocks];
    const size_t blocks = work.window / 64;
    for (size_t first = 0; first < blocks; first += kBatchBlocks) {
      const size_t count = std::min(kBatchBlocks, blocks - first);
      jolvan::classify_blocks_with(kernel, work.bytes + first * 64, count, carry, batch);
      for (size_t i = 0; i < count; ++i)
        fold ^= batch[i].positions ^ batch[i].opens ^ batch[i].closes;
    }
    g_sink = fold;
  });
}

void print_row(const char* what, Rate streaming, Rate in_cache, Rate read_streaming,
               Rate read_in_cache) {
  std::printf("%-24s | %7.2f %7.2f %7.2f | %7.2f %7.2f %7.2f\n", what, streaming.wall,
              streaming.cpu, streaming.cpu / read_streaming.cpu, in_cache.wall, in_cache.cpu,
              in_cache.cpu / read_in_cache.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern;
  const char* source_name = "synthetic NDJSON";
  int repetitions = 5;
  const char* only_kernel = nullptr;
  size_t window_bytes = kDefaultWindowBytes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
      repetitions = std::max(1, std::atoi(argv[++i]));
      continue;
    }
    if (std::strcmp(argv[i], "--window-kib") == 0 && i + 1 < argc) {
      const long kib = std::atol(argv[++i]);
      window_bytes = std::clamp<size_t>(kib > 0 ? static_cast<size_t>(kib) : 1, 1, 65536) << 10;
      continue;
    }
    if (std::strcmp(argv[i], "--kernel") == 0 && i + 1 < argc) {
      only_kernel = argv[++i];
      continue;
    }
    pattern = read_file(argv[i]);
    source_name = argv[i];
    if (pattern.empty()) {
      std::fprintf(stderr, "cannot read %s (or it is empty)\n", argv[i]);
      return 1;
    }
  }
  if (pattern.empty()) pattern = synthetic_records();
  const AlignedBuffer buffer = make_buffer(pattern);

  const Workload streaming{buffer.bytes.get(), buffer.size, 1};
  // About 64 MB of classification in cache, whatever the window.
  const Workload in_cache{buffer.bytes.get(), window_bytes,
                          std::max<size_t>(1, (size_t{64} << 20) / window_bytes)};

  std::printf("stage 1 over %zu MB of %s (fastest pass of %d runs), active kernel: %s\n",
              buffer.size >> 20, source_name, repetitions, jolvan::active_kernel().name);
  std::printf("GB/s by the wall clock and by the thread's CPU clock; x read: CPU-clock GB/s "
              "divided by the memory read's\n\n");
  const Rate read_streaming = memory_read(streaming, repetitions);
  const Rate read_in_cache = memory_read(in_cache, repetitions);
  const std::string window_title = std::to_string(window_bytes >> 10) + " KiB window in cache";
  std::printf("%-24s | %-23s | %-23s\n", "", "streaming 256 MB", window_title.c_str());
  std::printf("%-24s | %7s %7s %7s | %7s %7s %7s\n", "what", "wall", "cpu", "x read", "wall",
              "cpu", "x read");
  print_row("memory read", read_streaming, read_in_cache, read_streaming, read_in_cache);
  // The summary is the active kernel's, or the one measured kernel's with --kernel.
  const char* summary_name = nullptr;
  std::pair<Rate, Rate> summary;
  for (const jolvan::KernelDescriptor& c : jolvan::all_kernels()) {
    if (only_kernel != nullptr && std::strcmp(only_kernel, c.name) != 0) continue;
    if (!c.available()) {
      std::printf("%-24s | not supported by this CPU\n", c.name);
      continue;
    }
    const std::string alone = std::string(c.name) + " kernel";
    const std::string whole = std::string(c.name) + " kernel+combine";
    print_row(alone.c_str(), kernel_alone(streaming, repetitions, c.fn),
              kernel_alone(in_cache, repetitions, c.fn), read_streaming, read_in_cache);
    const Rate whole_streaming = kernel_and_combine(streaming, repetitions, c);
    const Rate whole_in_cache = kernel_and_combine(in_cache, repetitions, c);
    print_row(whole.c_str(), whole_streaming, whole_in_cache, read_streaming, read_in_cache);
    if (only_kernel != nullptr || &c == &jolvan::active_kernel()) {
      summary_name = c.name;
      summary = {whole_streaming, whole_in_cache};
    }
  }
  if (summary_name == nullptr) return 0;
  std::printf("\nstage 1 (%s kernel+combine) / memory read, streaming: %.2f; in cache: %.2f\n",
              summary_name, summary.first.cpu / read_streaming.cpu,
              summary.second.cpu / read_in_cache.cpu);
  return 0;
}
