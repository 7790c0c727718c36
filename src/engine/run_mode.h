// The two run modes: who classifies, in what batches, with what scan buffer size. How a run's
// mode is chosen is in run/thread_budget.h.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jolvan {

enum class RunMode : std::uint8_t {
  Batched,    // the scanning thread classifies 8 blocks, then walks them; 1 MiB buffers
  Pipelined,  // a stage-1 thread per buffer feeds the walker through a ring; 4 MiB buffers
};

inline constexpr std::size_t kBatchedBufferBytes = 1'048'576;
inline constexpr std::size_t kPipelinedBufferBytes = 4'194'304;
inline constexpr std::size_t kBatchedBlocksPerBatch = 8;
inline constexpr std::size_t kPipelinedBlocksPerSlot = 128;

// The size of the buffers a reader hands the engine in this mode.
constexpr std::size_t buffer_size(RunMode mode) {
  return mode == RunMode::Pipelined ? kPipelinedBufferBytes : kBatchedBufferBytes;
}

// How many blocks are classified before they are walked (batched) or handed over at once
// through the ring (pipelined).
constexpr std::size_t blocks_per_batch(RunMode mode) {
  return mode == RunMode::Pipelined ? kPipelinedBlocksPerSlot : kBatchedBlocksPerBatch;
}

}  // namespace jolvan
