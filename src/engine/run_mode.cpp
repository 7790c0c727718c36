/*
 * Works out how many threads a scan may use and whether each source gets one or two of them. An
 * explicit maximum is taken as it stands, even 0; otherwise the budget is the processors this
 * process may run on, capped by the Lambda memory size when that is set and readable.
 * resolve_run_mode weighs a budget against the number of sources, unless the mode is named
 * outright.
 */
#include "engine/run_mode.h"

#include <sched.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "text/quoted.h"

namespace jolvan {
namespace {

// Lambda functions get one virtual processor per this many megabytes of configured memory.
constexpr std::uint64_t kMegabytesPerLambdaProcessor = 1769;

}  // namespace

std::expected<RunMode, UnknownModeError> resolve_run_mode(std::optional<std::string_view> mode,
                                                          std::uint64_t source_count,
                                                          std::uint64_t thread_budget) {
  const std::string_view name = mode.value_or("auto");
  if (name == "batched") return RunMode::Batched;
  if (name == "pipelined") return RunMode::Pipelined;
  if (name == "auto") {
    // Zero counts as one on both sides. With 8 threads, 4 sources are pipelined (8 / 2 = 4) and 5
    // are batched; a budget of 1 halves to 0, so it gives batched for any source count.
    const std::uint64_t threads = std::max<std::uint64_t>(thread_budget, 1);
    const std::uint64_t sources = std::max<std::uint64_t>(source_count, 1);
    // Two threads per source: one classifies while the other walks.
    const bool two_threads_each = sources <= threads / 2;
    return two_threads_each ? RunMode::Pipelined : RunMode::Batched;
  }
  return std::unexpected(UnknownModeError{fmt::format(
      "unknown mode {}; expected 'auto', 'pipelined', or 'batched'", quoted(name))});
}

std::optional<std::uint64_t> parse_memory_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently into a small
    // number.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t thread_budget_from(std::optional<std::uint64_t> max_threads,
                                 std::uint64_t available_parallelism,
                                 const char* memory_size_env) {
  if (max_threads) return *max_threads;
  std::uint64_t budget = std::max<std::uint64_t>(available_parallelism, 1);
  if (memory_size_env != nullptr) {
    if (const auto megabytes = parse_memory_size(memory_size_env)) {
      // The division rounds down but the cap stays at least 1: 3000 megabytes give 1 thread, 3538
      // give 2.
      const std::uint64_t cap =
          std::max<std::uint64_t>(1, *megabytes / kMegabytesPerLambdaProcessor);
      budget = std::min(budget, cap);
    }
  }
  return budget;
}

std::uint64_t available_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask can be narrower than the machine. The call can also fail, for instance when
  // the kernel's mask is larger than cpu_set_t, hence the fallback below, which may itself report
  // 0 for unknown.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::uint64_t>(count);
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

std::uint64_t thread_budget(std::optional<std::uint64_t> max_threads) {
  if (max_threads) return *max_threads;
  return thread_budget_from(std::nullopt, available_parallelism(),
                            std::getenv("AWS_LAMBDA_FUNCTION_MEMORY_SIZE"));
}

}  // namespace jolvan
