// Stage-1 throughput: each kernel alone and kernel plus combination step, over a 256 MB buffer
// of JSON. With a path argument the buffer repeats that file; otherwise synthetic NDJSON.
// Two figures per kernel: streaming once through all 256 MB (bounded by memory bandwidth), and
// 256 passes over one 1 MiB window, the size of a batched-mode buffer, which the reader has
// just written and which therefore sits in cache when stage 1 runs.
//   g++ -std=c++23 -O2 -I src bench/stage1_bench.cpp src/classification_kernel/*.cpp
//   ./a.out [file.json]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "classification_kernel/classify.h"
#include "classification_kernel/kernel.h"

namespace {

using jolvan::ClassifiedBlock;
using jolvan::ClassifierCarry;
using jolvan::KernelFn;
using jolvan::RawMasks;

constexpr size_t kBufferBytes = size_t{256} << 20;
constexpr size_t kBatchBlocks = 8;  // the engine's batched-mode group
constexpr int kRepetitions = 5;     // best of, to step around noise from other processes

constexpr size_t kWindowBytes = size_t{1} << 20;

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

// Times every pass on its own and keeps the fastest, so that bursts of load from other
// processes on a shared machine do not drag the figure down.
template <typename Body>
double best_gb_per_second(const Workload& work, Body body) {
  double best_seconds = 1e30;
  for (int r = 0; r < kRepetitions; ++r) {
    for (size_t pass = 0; pass < work.passes; ++pass) {
      const auto start = std::chrono::steady_clock::now();
      body();
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      best_seconds = std::min(best_seconds, elapsed.count());
    }
  }
  return static_cast<double>(work.window) / best_seconds / 1e9;
}

// Folds results into a value the optimiser cannot discard.
volatile uint64_t g_sink;

double memory_read(const Workload& work) {
  return best_gb_per_second(work, [&] {
    const uint64_t* words = reinterpret_cast<const uint64_t*>(work.bytes);
    uint64_t sum = 0;
    for (size_t i = 0; i < work.window / 8; ++i) sum += words[i];
    g_sink = sum;
  });
}

double kernel_alone(const Workload& work, KernelFn kernel) {
  return best_gb_per_second(work, [&] {
    uint64_t fold = 0;
    for (size_t i = 0; i < work.window / 64; ++i) {
      const RawMasks m = kernel(work.bytes + i * 64);
      fold ^= m.separators ^ m.whitespace ^ m.quotes ^ m.backslashes ^ m.opens ^ m.closes;
    }
    g_sink = fold;
  });
}

// Classifies in groups of 8 blocks into a small local array, as the engine's batched mode does.
double kernel_and_combine(const Workload& work, const jolvan::KernelDescriptor& kernel) {
  return best_gb_per_second(work, [&] {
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

}  // namespace

int main(int argc, char** argv) {
  std::string pattern;
  const char* source_name = "synthetic NDJSON";
  if (argc > 1) {
    pattern = read_file(argv[1]);
    source_name = argv[1];
    if (pattern.empty()) {
      std::fprintf(stderr, "cannot read %s (or it is empty)\n", argv[1]);
      return 1;
    }
  } else {
    pattern = synthetic_records();
  }
  const AlignedBuffer buffer = make_buffer(pattern);

  const Workload streaming{buffer.bytes.get(), buffer.size, 1};
  const Workload in_cache{buffer.bytes.get(), kWindowBytes, buffer.size / kWindowBytes};

  std::printf("stage 1 over %zu MB of %s (fastest pass of %d runs), active kernel: %s\n",
              buffer.size >> 20, source_name, kRepetitions, jolvan::active_kernel().name);
  std::printf("plain memory read: streaming %.2f GB/s, 1 MiB window %.2f GB/s\n\n",
              memory_read(streaming), memory_read(in_cache));
  std::printf("%-8s | %-30s | %-30s\n", "", "streaming 256 MB (GB/s)",
              "1 MiB window in cache (GB/s)");
  std::printf("%-8s | %14s %15s | %14s %15s\n", "kernel", "kernel", "kernel+combine", "kernel",
              "kernel+combine");
  for (const jolvan::KernelDescriptor& c : jolvan::all_kernels()) {
    if (!c.available()) {
      std::printf("%-8s | %14s %15s | %14s %15s\n", c.name, "n/a", "n/a", "n/a", "n/a");
      continue;
    }
    std::printf("%-8s | %14.2f %15.2f | %14.2f %15.2f\n", c.name, kernel_alone(streaming, c.fn),
                kernel_and_combine(streaming, c), kernel_alone(in_cache, c.fn),
                kernel_and_combine(in_cache, c));
  }
  return 0;
}
