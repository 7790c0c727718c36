// The scan's hot path allocates nothing per block: every allocation in this program is
// counted, and scanning four times as much input must not allocate any more (batched) or
// must allocate only per buffer (pipelined: one ring and one thread each).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "engine/engine.h"
#include "support/memory_reader.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

// The replacements below pair malloc with free on purpose; the compiler cannot see that
// every operator new of this program is one of them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* operator new(std::size_t size, std::align_val_t alignment) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  const std::size_t align = static_cast<std::size_t>(alignment);
  const std::size_t rounded = (std::max<std::size_t>(size, 1) + align - 1) / align * align;
  if (void* p = std::aligned_alloc(align, rounded)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace jolvan {
namespace {

// Counts matches without allocating.
class CountingSink final : public MatchSink {
 public:
  bool accept(MatchEvent&) override {
    ++matches;
    return true;
  }
  std::uint64_t matches = 0;
};

std::string records(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "{\"a\":" + std::to_string(i) +
           ",\"b\":{\"c\":[1,2.5,{\"d\":\"x\\\"y\"}],\"skip\":[[{\"z\":null}]]},\"e\":\"text\"}\n";
  }
  return out;
}

struct Measured {
  std::uint64_t allocations;
  std::uint64_t matches;
  std::size_t buffers;
};

// Allocations made while scanning `document`, the engine and reader being built beforehand.
Measured measure(const std::string& document, RunMode mode) {
  auto automata = compile_queries(std::vector<std::string>{"a", "b.c[2].d", "b.skip"});
  EXPECT_TRUE(automata);
  auto sink = std::make_unique<CountingSink>();
  CountingSink* counter = sink.get();
  DriverSetup setup;
  setup.query_count = 3;
  setup.sink = std::move(sink);
  std::vector<Driver> drivers;
  drivers.push_back(*Driver::create(
      std::make_shared<const QueryAutomaton>(std::move((*automata)[0])), std::move(setup)));
  Engine engine(std::move(drivers), EngineOptions{mode, nullptr, {}});
  MemoryReader reader = MemoryReader::with_buffer_size(document, buffer_size(mode));

  const std::uint64_t before = allocations.load();
  for (;;) {
    auto buffer = reader.next();
    if (!buffer || buffer->empty()) break;
    engine.scan(*buffer);
    EXPECT_FALSE(engine.take_error());
    engine.advance(buffer->size());
  }
  EXPECT_TRUE(engine.finish_end_of_input());
  return {allocations.load() - before, counter->matches, reader.buffer_count()};
}

TEST(ScanAllocations, BatchedScanningAllocatesNothingPerBlockOrBuffer) {
  const Measured small = measure(records(40'000), RunMode::Batched);
  const Measured large = measure(records(160'000), RunMode::Batched);
  ASSERT_EQ(small.matches, 3 * 40'000u);
  ASSERT_EQ(large.matches, 3 * 160'000u);
  ASSERT_GT(large.buffers, 3 * small.buffers);
  // Only the first carried token and the first growth of the stacks allocate.
  EXPECT_EQ(large.allocations, small.allocations);
  EXPECT_GT(small.allocations, 0u);  // the counter does see the scan
  EXPECT_LT(small.allocations, 16u);
}

TEST(ScanAllocations, PipelinedScanningAllocatesOnlyPerBuffer) {
  const Measured small = measure(records(80'000), RunMode::Pipelined);
  const Measured large = measure(records(320'000), RunMode::Pipelined);
  ASSERT_EQ(large.matches, 3 * 320'000u);
  const std::uint64_t extra = large.allocations - small.allocations;
  const std::uint64_t extra_buffers = large.buffers - small.buffers;
  ASSERT_GT(extra_buffers, 0u);
  // A ring and a thread per buffer; a 4 MiB buffer holds 65,536 blocks.
  EXPECT_LE(extra, 4 * extra_buffers);
}

}  // namespace
}  // namespace jolvan
