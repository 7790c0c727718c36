// Run-mode resolution: explicit names, the "auto" rule against sources and thread budget, the
// unknown-mode message, and the thread budget with its Lambda memory cap.
#include "engine/run_mode.h"
#include "run/thread_budget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace jolvan {
namespace {

// Checks how a run mode is chosen, first step by step and then end to end. Table tests send rows
// through one function each: mode text with source and thread counts to a mode, memory text to a
// number, and thread limit, processor count and memory text to a budget. A later test feeds that
// budget into the mode choice, where a memory cap can flip what "auto" picks. The memory text is
// passed as an argument there, so those rows do not depend on the machine; the last test does
// query it.
struct ModeCase {
  std::optional<std::string> mode;
  std::uint64_t sources;
  std::uint64_t budget;
  RunMode expected;
};

TEST(RunMode, ResolvesNamesAndTheAutoRule) {
  // "auto" picks Pipelined once the budget reaches twice the sources, with both counts raised to
  // at least 1; a named mode ignores both counts. In the last row a wrapped doubling would give
  // UINT64_MAX - 1, which the budget covers, and so wrongly choose Pipelined.
  const ModeCase cases[] = {
      {"batched", 1, 64, RunMode::Batched},
      {"pipelined", 8, 1, RunMode::Pipelined},
      {std::nullopt, 1, 2, RunMode::Pipelined},  // no text means "auto"
      {"auto", 1, 2, RunMode::Pipelined},
      {"auto", 1, 1, RunMode::Batched},
      {"auto", 1, 0, RunMode::Batched},          // a zero budget counts as one thread
      {"auto", 0, 2, RunMode::Pipelined},        // zero sources count as one
      {"auto", 2, 3, RunMode::Batched},          // 3 < 4
      {"auto", 2, 4, RunMode::Pipelined},
      {"auto", 3, 5, RunMode::Batched},
      {"auto", 3, 6, RunMode::Pipelined},
      {"auto", UINT64_MAX, UINT64_MAX, RunMode::Batched},  // no overflow in 2 x sources
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(c.mode.value_or("<none>") + " sources=" + std::to_string(c.sources) +
                 " budget=" + std::to_string(c.budget));
    // An absent mode has to stay nullopt: it means "auto", while empty text is refused. The view
    // borrows from the row, which outlives the call.
    const auto mode = c.mode ? std::optional<std::string_view>(*c.mode) : std::nullopt;
    const auto resolved = resolve_run_mode(mode, c.sources, c.budget);
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, c.expected);
  }
}

// Names match exactly, with no case folding or trimming. The message escapes double quotes,
// backslashes and newlines, but leaves a single quote as it is.
TEST(RunMode, UnknownModesAreRefusedWithTheQuotedText) {
  const std::pair<std::string, std::string> cases[] = {
      {"Auto", "unknown mode \"Auto\"; expected 'auto', 'pipelined', or 'batched'"},
      {"BATCHED", "unknown mode \"BATCHED\"; expected 'auto', 'pipelined', or 'batched'"},
      {"", "unknown mode \"\"; expected 'auto', 'pipelined', or 'batched'"},
      {" auto", "unknown mode \" auto\"; expected 'auto', 'pipelined', or 'batched'"},
      {"a\"b\\c\n", "unknown mode \"a\\\"b\\\\c\\n\"; expected 'auto', 'pipelined', or 'batched'"},
      {"it's", "unknown mode \"it's\"; expected 'auto', 'pipelined', or 'batched'"},
  };
  for (const auto& [text, message] : cases) {
    const auto resolved = resolve_run_mode(text, 1, 8);
    // Stops here on an accepted name, because error() may only be read when there is no value.
    ASSERT_FALSE(resolved.has_value()) << text;
    EXPECT_EQ(resolved.error().message, message);
  }
}

TEST(RunMode, BufferSizesAndBatches) {
  EXPECT_EQ(buffer_size(RunMode::Batched), 1'048'576u);
  EXPECT_EQ(buffer_size(RunMode::Pipelined), 4'194'304u);
  EXPECT_EQ(blocks_per_batch(RunMode::Batched), 8u);
  EXPECT_EQ(blocks_per_batch(RunMode::Pipelined), 128u);
}

// One optional plus sign, then digits up to the end of the text. Leading zeros stay decimal, and
// overflow gives nullopt instead of wrapping: 18446744073709551616 would otherwise become 0.
TEST(RunMode, MemorySizeAcceptsOnlyPlainDecimalIntegers) {
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"1769", 1769},
      {"+3538", 3538},
      {"0", 0},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},  // one past 64 bits
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-5", std::nullopt},
      {"abc", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"++1", std::nullopt},
      {"1.5", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_memory_size(text), expected) << '"' << text << '"';
  }
}

TEST(RunMode, ThreadBudgetIsCappedByLambdaMemory) {
  struct BudgetCase {
    // A given limit is returned unchanged, even 0, which resolve_run_mode later counts as one
    // thread.
    std::optional<std::uint64_t> max_threads;
    std::uint64_t cpus;
    const char* env;
    std::uint64_t expected;
  };
  // The cap is the memory divided by 1769, rounded down and at least 1, and the smaller of cap and
  // processors wins: 5307 gives 3 out of 8, 1000 gives 0 and so 1.
  const BudgetCase cases[] = {
      {std::nullopt, 2, nullptr, 2},
      {std::nullopt, 0, nullptr, 1},         // unknown parallelism counts as 1
      {std::nullopt, 2, "1769", 1},
      {std::nullopt, 2, "3538", 2},
      {std::nullopt, 8, "3538", 2},
      {std::nullopt, 8, "+5307", 3},
      {std::nullopt, 8, "1000", 1},          // below one processor's worth: at least 1
      {std::nullopt, 8, "0", 1},
      {std::nullopt, 2, "abc", 2},           // ignored values
      {std::nullopt, 2, "+", 2},
      {std::nullopt, 2, "-5", 2},
      {std::nullopt, 2, "", 2},
      {std::nullopt, 2, "99999999999999999999", 2},
      {std::nullopt, 4, "18446744073709551615", 4},
      {16, 2, "1769", 16},                   // an explicit max_threads is never capped
      {0, 8, nullptr, 0},
  };
  for (const BudgetCase& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "<unset>");
    EXPECT_EQ(thread_budget_from(c.max_threads, c.cpus, c.env), c.expected);
  }
}

TEST(RunMode, LambdaCapDecidesAutoForOneSourceOnTwoProcessors) {
  // One source needs two threads for Pipelined. "1769" cuts the two processors to one, while
  // "3538" and unparsable text leave both.
  const auto resolve = [](const char* env) {
    return resolve_run_mode("auto", 1, thread_budget_from(std::nullopt, 2, env)).value();
  };
  EXPECT_EQ(resolve("1769"), RunMode::Batched);
  EXPECT_EQ(resolve("3538"), RunMode::Pipelined);
  EXPECT_EQ(resolve("abc"), RunMode::Pipelined);
  EXPECT_EQ(resolve("+"), RunMode::Pipelined);
  EXPECT_EQ(resolve("-5"), RunMode::Pipelined);
  EXPECT_EQ(resolve(""), RunMode::Pipelined);
  EXPECT_EQ(resolve("99999999999999999999"), RunMode::Pipelined);
}

TEST(RunMode, TheMachineHasAtLeastOneProcessor) {
  EXPECT_GE(available_parallelism(), 1u);
  // An explicit limit gives the same result on any machine, so it can be compared exactly.
  EXPECT_EQ(thread_budget(5), 5u);
}

}  // namespace
}  // namespace jolvan
