// How a run's thread budget is found (max_threads, else the processors this process may use,
// capped on Lambda by its configured memory) and how its run mode is resolved from the `mode`
// text, the number of sources and that budget.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/run_mode.h"

namespace jolvan {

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
                                 std::uint64_t available_parallelism, const char* memory_size_env);

// The processors this process may run on (its affinity set); 1 when that cannot be told.
std::uint64_t available_parallelism();

// The thread budget of a run, reading the machine and the environment.
std::uint64_t thread_budget(std::optional<std::uint64_t> max_threads);

}  // namespace jolvan
