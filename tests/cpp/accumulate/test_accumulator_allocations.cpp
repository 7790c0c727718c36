// Distinct counts, value counts, modes and the numeric accumulators allocate nothing per match
// once their tables hold every distinct value, nor do value streams whose queue is emptied
// after every buffer as a run hands it over: every allocation of this program is counted,
// and scanning four times as many records with the same few distinct values must not allocate
// any more. The records carry long strings (beyond any small-string buffer), escaped strings,
// invalid UTF-8, integers and decimal texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "accumulate/accumulating_drivers.h"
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

// Five repositories, seven kinds, three decimal sizes, two escaped or invalid labels.
std::string records(std::size_t count) {
  static const char* const kLabels[] = {"caf\\u00e9 au lait, a long escaped label",
                                        "an invalid \xFF byte in a long label"};
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "{\"repo\":{\"id\":" + std::to_string(6357414 + i % 5) +
           ",\"name\":\"some-organisation/project-number-" + std::to_string(i % 5) +
           "\"},\"kind\":" + std::to_string(i % 7) + ",\"size\":" +
           std::to_string(i % 3) + ".25000000000000000001,\"label\":\"" + kLabels[i % 2] +
           "\",\"n\":" + std::to_string(i) + "}\n";
  }
  return out;
}

AccumulatorSpec spec(AccumulatorKind kind) { return {kind, false, false}; }

struct Measured {
  std::uint64_t allocations;
  std::vector<ResultRecord> records;
};

Measured measure(const std::string& document) {
  using K = AccumulatorKind;
  const std::vector<std::string> queries{"repo.name", "repo.id", "kind", "size", "label", "n"};
  const std::vector<std::vector<AccumulatorSpec>> accumulators{
      {spec(K::CountUnique), spec(K::ValueCounts), spec(K::Mode), spec(K::ValuesUnique)},
      {spec(K::Sum), spec(K::CountUnique), spec(K::Min), spec(K::Max)},
      {spec(K::ValueCounts), spec(K::Mean), spec(K::Mode)},
      {spec(K::CountUnique), spec(K::Sum), spec(K::Product)},
      {spec(K::CountUnique), spec(K::ValueCounts), {K::Values, true, false}},
      {spec(K::Sum), spec(K::Mean), spec(K::Min), spec(K::Max), spec(K::Count)},
  };
  auto automata = compile_queries(queries);
  EXPECT_TRUE(automata);
  std::vector<std::shared_ptr<const QueryAutomaton>> shared;
  for (QueryAutomaton& automaton : *automata) {
    shared.push_back(std::make_shared<const QueryAutomaton>(std::move(automaton)));
  }
  auto built = build_accumulating_drivers(shared, accumulators, std::nullopt);
  EXPECT_TRUE(built);
  Engine engine(std::move(built->drivers), EngineOptions{RunMode::Batched, nullptr, {}});
  MemoryReader reader = MemoryReader::with_buffer_size(document, buffer_size(RunMode::Batched));

  std::uint64_t queued = 0;
  const std::uint64_t before = allocations.load();
  for (;;) {
    auto buffer = reader.next();
    if (!buffer || buffer->empty()) break;
    engine.scan(*buffer);
    EXPECT_FALSE(engine.take_error());
    engine.advance(buffer->size());
    for (AccumulatorSink* sink : built->sinks.sinks()) {
      for (AccumulatorState& state : sink->states()) {
        queued += state.queue.size();
        state.queue.clear();
      }
    }
  }
  EXPECT_TRUE(engine.finish_end_of_input());
  const std::uint64_t made = allocations.load() - before;
  EXPECT_EQ(queued, built->sinks.snapshot(std::nullopt)[5].count.value_or(0));  // every label
  return {made, built->sinks.snapshot(std::nullopt)};
}

TEST(AccumulatorAllocations, NonePerMatchOnceEveryDistinctValueIsKnown) {
  const Measured small = measure(records(20'000));
  const Measured large = measure(records(80'000));
  ASSERT_EQ(small.records.size(), 6u);
  ASSERT_EQ(large.records.size(), 6u);
  EXPECT_EQ(large.records[0].count_unique, 5u);
  EXPECT_EQ(large.records[1].count_unique, 5u);
  EXPECT_EQ(large.records[2].value_counts->size(), 7u);
  EXPECT_EQ(large.records[3].count_unique, 3u);
  EXPECT_EQ(large.records[4].count_unique, 2u);
  EXPECT_EQ(large.records[5].count, 80'000u);
  // The tables, the scratch space and the walker's stacks are made while the first records
  // stream past; nothing more is allocated however many records follow.
  EXPECT_EQ(large.allocations, small.allocations);
  EXPECT_GT(small.allocations, 0u);  // the counter does see the scan
}

}  // namespace
}  // namespace jolvan
