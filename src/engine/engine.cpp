#include "engine/engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "classification_kernel/classify.h"
#include "spsc/spsc_ring.h"
#include "text/saturating.h"

namespace jolvan {
namespace {

// What the stage-1 thread hands the walker at once: up to 128 classified blocks.
struct RingSlot {
  std::uint16_t count = 0;
  std::array<ClassifiedBlock, kPipelinedBlocksPerSlot> blocks;
};

using ClassifiedRing = SpscRing<RingSlot, 8>;

// How long the walker spins for the first slot of a buffer before it sleeps: about what a new
// thread takes to be scheduled and classify its first slot on an idle machine.
constexpr std::chrono::microseconds kStageOneStartSpin{250};

struct StageOneJoiner {
  ClassifiedRing& ring;
  std::thread& thread;
  ~StageOneJoiner() {
    ring.close();
    thread.join();
  }
};

}  // namespace

Engine::Engine(std::vector<Driver> drivers, EngineOptions options)
    : mode_(options.mode),
      kernel_(options.kernel != nullptr ? options.kernel : &active_kernel()),
      walker_(std::move(drivers), options.hooks) {}

void Engine::scan(std::span<const std::uint8_t> buffer) {
  if (buffer.empty()) return;
  walker_.begin_buffer(buffer, base_offset_);
  const std::size_t full_blocks = buffer.size() / kBlockBytes;
  if (full_blocks != 0) {
    if (mode_ == RunMode::Pipelined) {
      classify_and_walk_pipelined(buffer.data(), full_blocks);
    } else {
      classify_and_walk_batched(buffer.data(), full_blocks);
    }
  }
  const std::size_t tail_offset = full_blocks * kBlockBytes;
  const std::size_t tail_length = buffer.size() - tail_offset;
  if (tail_length != 0) {
    const ClassifiedBlock tail =
        classify_tail_with(*kernel_, buffer.data() + tail_offset, tail_length, carry_);
    walker_.walk_block(tail, tail_offset, tail_length);
  }
  walker_.end_buffer();
}

void Engine::classify_and_walk_batched(const std::uint8_t* bytes, std::size_t block_count) {
  std::array<ClassifiedBlock, kBatchedBlocksPerBatch> batch;
  for (std::size_t first = 0; first < block_count; first += batch.size()) {
    const std::size_t count = std::min(batch.size(), block_count - first);
    classify_blocks_with(*kernel_, bytes + first * kBlockBytes, count, carry_, batch.data());
    walker_.walk_full_blocks(batch.data(), count, first * kBlockBytes);
  }
}

void Engine::classify_and_walk_pipelined(const std::uint8_t* bytes, std::size_t block_count) {
  auto ring = std::make_unique<ClassifiedRing>();
  ClassifierCarry producer_carry = carry_;
  const KernelDescriptor& kernel = *kernel_;
  auto classify_all = [&ring, &producer_carry, &kernel, bytes, block_count] {
    // Blocks are classified straight into the ring's slots, so nothing is copied on the way.
    for (std::size_t first = 0; first < block_count; first += kPipelinedBlocksPerSlot) {
      RingSlot* slot = ring->claim();
      if (slot == nullptr) break;
      const std::size_t count = std::min(kPipelinedBlocksPerSlot, block_count - first);
      classify_blocks_with(kernel, bytes + first * kBlockBytes, count, producer_carry,
                           slot->blocks.data());
      slot->count = static_cast<std::uint16_t>(count);
      ring->commit();
    }
    ring->finish_producing();
  };

  std::thread stage1;
  try {
    stage1 = std::thread(classify_all);
  } catch (const std::system_error&) {
    // No thread to be had: classify on this thread instead, which gives the same blocks.
    classify_and_walk_batched(bytes, block_count);
    return;
  } catch (const std::bad_alloc&) {
    classify_and_walk_batched(bytes, block_count);
    return;
  }

  {
    // However the walk ends (a failed allocation unwinds through it), the stage-1 thread is
    // told to stop and joined before the ring and the thread object go.
    StageOneJoiner joiner{*ring, stage1};
    std::size_t block_offset = 0;
    // The first slot waits for the thread to start, which takes longer than a slot takes to
    // classify; a walker that slept through it would then wait for its own wake-up too.
    std::chrono::microseconds spin = kStageOneStartSpin;
    // Each slot is walked where it lies in the ring and handed back after its last block.
    while (const RingSlot* slot = ring->peek(std::exchange(spin, SpinBudget::kSpinTime))) {
      walker_.walk_full_blocks(slot->blocks.data(), slot->count, block_offset);
      block_offset += slot->count * kBlockBytes;
      ring->release();
    }
  }
  carry_ = producer_carry;
}

void Engine::advance(std::size_t length) {
  base_offset_ = saturating_add(base_offset_, length);
}

bool Engine::settled() const {
  const std::vector<Driver>& drivers = walker_.drivers();
  if (drivers.empty()) return false;
  return std::all_of(drivers.begin(), drivers.end(),
                     [](const Driver& driver) { return driver.settled(); });
}

std::expected<ScanSummary, ScanError> Engine::finish_end_of_input() {
  walker_.finish_input(base_offset_);
  return result();
}

std::expected<ScanSummary, ScanError> Engine::finish_stopped_early() {
  stopped_early_ = true;
  bytes_covered_ = base_offset_;
  walker_.stop_early();
  return result();
}

std::expected<ScanSummary, ScanError> Engine::result() {
  if (std::optional<ScanError> error = walker_.take_error()) return std::unexpected(*error);
  return ScanSummary{bytes_covered_};
}

}  // namespace jolvan
