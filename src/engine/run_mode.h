// The two run modes (who classifies, in what batches, with what buffer size) and how a run's
// mode is resolved from the `mode` text, the number of sources and the thread budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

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

// A mode text that names no mode. The Python layer raises it as a ValueError.
struct UnknownModeError {
  std::string message;  // "unknown mode {:?}; expected 'auto', 'pipelined', or 'batched'"
  bool operator==(const UnknownModeError&) const = default;
};

// "batched" and "pipelined" select themselves; "auto" (and no text) picks batched when the
// budget cannot give every source two threads. Names are matched exactly, letter case included.
std::expected<RunMode, UnknownModeError> resolve_run_mode(std::optional<std::string_view> mode,
                                                          std::uint64_t source_count,
                                                          std::uint64_t thread_budget);

// The value of AWS_LAMBDA_FUNCTION_MEMORY_SIZE when it is an optional "+" and decimal digits
// that fit in 64 bits; nothing for anything else (empty, a lone sign, negative, other text,
// overflow).
std::optional<std::uint64_t> parse_memory_size(std::string_view text);

// The thread budget from its parts: `max_threads` when given; otherwise the available
// parallelism (at least 1), capped at max(1, memory / 1769) when `memory_size_env` (the raw
// environment value, or null) holds a valid memory size.
std::uint64_t thread_budget_from(std::optional<std::uint64_t> max_threads,
                                 std::uint64_t available_parallelism,
                                 const char* memory_size_env);

// The processors this process may run on (its affinity set); 1 when that cannot be told.
std::uint64_t available_parallelism();

// The thread budget of a run, reading the machine and the environment.
std::uint64_t thread_budget(std::optional<std::uint64_t> max_threads);

}  // namespace jolvan
