// Test support for NDJSON runs over JSON text held in memory, cut into buffers of a chosen
// size: every line a run produces, step by step, and how it ended.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ndjson/ndjson_run.h"
#include "support/memory_reader.h"

namespace jolvan::testing {

struct RunOutcome {
  std::vector<std::string> lines;
  std::vector<std::size_t> lines_per_step;
  std::optional<RunError> start_error;
  std::optional<RunError> error;
  // Steps that returned End or an error after the first one (a finished run stays finished).
  bool stays_finished = true;
};

inline NdjsonSpec whole_rows(std::string rows, std::optional<std::uint64_t> limit = {}) {
  NdjsonSpec spec;
  spec.rows = std::move(rows);
  spec.limit = limit;
  return spec;
}

inline NdjsonSpec projected(std::string rows, std::vector<ColumnSpec> fields,
                            OnMulti on_multi = OnMulti::Error,
                            std::optional<std::uint64_t> limit = {}) {
  NdjsonSpec spec;
  spec.rows = std::move(rows);
  spec.fields = std::move(fields);
  spec.on_multi = on_multi;
  spec.limit = limit;
  return spec;
}

inline RunOutcome run_ndjson(std::string_view json, const NdjsonSpec& spec,
                             std::size_t buffer_size = 1 << 20,
                             NdjsonRunOptions options = {}) {
  RunOutcome outcome;
  auto reader = std::make_unique<MemoryReader>(MemoryReader::with_buffer_size(json, buffer_size));
  auto run = NdjsonRun::start(spec, std::move(reader), options);
  if (!run) {
    outcome.start_error = run.error();
    return outcome;
  }
  LineQueue queue;
  for (;;) {
    auto stepped = (*run)->step(queue);
    std::size_t count = 0;
    for (; !queue.empty(); queue.pop(), ++count) outcome.lines.emplace_back(queue.front());
    if (!stepped) {
      outcome.error = stepped.error();
      break;
    }
    if (*stepped == NdjsonRun::StepEnd::End) {
      EXPECT_EQ(count, 0u);
      break;
    }
    EXPECT_GT(count, 0u);
    outcome.lines_per_step.push_back(count);
  }
  for (int again = 0; again < 2; ++again) {
    auto stepped = (*run)->step(queue);
    outcome.stays_finished = outcome.stays_finished && stepped.has_value() &&
                             *stepped == NdjsonRun::StepEnd::End && queue.empty();
  }
  return outcome;
}

}  // namespace jolvan::testing
