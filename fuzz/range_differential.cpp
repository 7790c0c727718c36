// Fuzzes runs in parallel byte ranges as a differential: the same document scanned in ranges
// that start at chosen offsets (mostly wrong cuts, which must be rescanned) and at the offsets
// the planners choose, by lines of values and, where the queries allow it, between the elements
// of one top-level array, must give exactly the serial loop's result: every accumulator, the
// values streamed in their order, and any error with its offset, snippet and partial results.
// Input: a byte choosing the query set, a byte giving the serial buffer size and the planners'
// range size, a byte giving the number of cuts (0 to 15), two bytes per cut (an offset, taken
// modulo the document's length), then the document.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "run/range_plan.h"
#include "run/ranged_run.h"
#include "support/ranged_outcome.h"

namespace jolvan::fuzz {
namespace {

using testing::Outcome;
using testing::StringInput;

// Query sets of elements of a top-level array (split between elements), of lines of records
// (where element indices count, so arrays are not split), and of arrays nested in elements.
std::vector<ScanPlan> query_sets() {
  std::vector<ScanPlan> plans;
  for (const std::vector<std::string>& queries : std::vector<std::vector<std::string>>{
           {"[*].a", "[*].b[*]", "(*|[*])*.a", "[*]", "[*].*"},
           {"a", "b[*]", "c.a", "*", "[*]", "a[1]"},
           {"[*][*]", "[*].x.y", "[*][*].a"},
       }) {
    auto plan = testing::plan_with_every_accumulator(queries);
    require(plan.has_value(), "the query sets compile");
    plans.push_back(std::move(*plan));
  }
  return plans;
}

Outcome scan_in_ranges(const ScanPlan& plan, const StringInput& input,
                       const std::vector<std::uint64_t>& starts, bool between_elements) {
  testing::CollectingRangedHost host;
  RangedRunOptions options;
  options.worker_count = 2;
  options.cuts_between_root_array_elements = between_elements;
  auto result = run_ranges(input, starts, plan, host, options);
  require(result.has_value(), "a ranged run over a string input ends with a result");
  return {testing::render(*result), std::move(host.streams)};
}

void expect_same(const Outcome& reference, const Outcome& ranged, const char* arm,
                 const std::string& document) {
  if (ranged.result == reference.result && ranged.streams == reference.streams) return;
  fail(std::string(arm) + " differs from the serial run",
       "serial:\n" + reference.result + "\nranged:\n" + ranged.result + "\ndocument:\n" +
           document);
}

void check(const std::uint8_t* data, std::size_t size) {
  static const std::vector<ScanPlan> plans = query_sets();
  if (size < 3) return;
  const ScanPlan& plan = plans[data[0] % plans.size()];
  const std::size_t serial_buffer = 64 + std::size_t{data[1]} * 4;
  const std::uint64_t range_bytes = 1 + data[1] % 97;
  const std::size_t cut_count = data[2] % 16;
  if (size < 3 + 2 * cut_count) return;
  const std::string document(reinterpret_cast<const char*>(data) + 3 + 2 * cut_count,
                             size - 3 - 2 * cut_count);
  if (document.empty()) return;
  std::vector<std::uint64_t> starts{0};
  for (std::size_t i = 0; i < cut_count; ++i) {
    const std::size_t raw = data[3 + 2 * i] | std::size_t{data[4 + 2 * i]} << 8;
    starts.push_back(raw % document.size());
  }
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());

  const StringInput input(document, serial_buffer);
  const Outcome reference = testing::scan_serially(plan, input);
  expect_same(reference, scan_in_ranges(plan, input, starts, false), "chosen cuts", document);
  const auto lines = plan_range_starts(input, range_bytes);
  require(lines.has_value(), "a string input plans its ranges");
  expect_same(reference, scan_in_ranges(plan, input, *lines, false), "planned lines", document);
  if (!splits_between_root_array_elements(plan)) return;
  expect_same(reference, scan_in_ranges(plan, input, starts, true), "chosen cuts in an array",
              document);
  const auto elements = plan_root_array_element_starts(input, range_bytes);
  require(elements.has_value(), "a string input plans its ranges");
  expect_same(reference, scan_in_ranges(plan, input, *elements, true), "planned elements",
              document);
}

}  // namespace
}  // namespace jolvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jolvan::fuzz::check(data, size);
  return 0;
}
