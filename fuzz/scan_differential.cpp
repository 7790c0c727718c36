// Fuzzes the scan engine as a differential: the same bytes scanned by every stage-1 kernel this
// CPU runs, in both run modes, whole and cut into buffers at chosen offsets, must give exactly
// the matches, raw spans and error (kind, position, message) of the reference scan: the scalar
// kernel, batched, the whole document in one buffer.
// Input: a byte choosing the query set, a byte giving the number of cuts (0 to 15), two bytes
// per cut (an offset, taken modulo the document's length), then the document.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "classification_kernel/kernel.h"
#include "fuzz_check.h"
#include "support/scan_harness.h"

namespace jolvan::fuzz {
namespace {

using testing::ScanOutcome;
using testing::ScanSetup;

// Query sets that between them reach every value, skip containers, build values, keep member
// names, capture raw spans, and fill two drivers.
std::vector<ScanSetup> query_sets() {
  std::vector<ScanSetup> sets;
  auto add = [&](std::vector<std::string> queries, std::uint64_t recording,
                 std::uint64_t member_names, bool raw_spans) {
    ScanSetup setup;
    setup.queries = std::move(queries);
    setup.recording = recording;
    setup.member_names = member_names;
    setup.hooks.raw_spans = raw_spans;
    // Compiled once; every scan of every arm shares the automata.
    auto automata = compile_queries(setup.queries);
    require(automata.has_value(), "the query sets compile");
    for (QueryAutomaton& automaton : *automata) {
      setup.automata.push_back(std::make_shared<const QueryAutomaton>(std::move(automaton)));
    }
    sets.push_back(std::move(setup));
  };
  add({"(*|[*])*", "*", "[*]", "*.*", "[*].*", "[*][1]", "*[0]", "*.*.*", "[2:]"}, 0b000001101,
      0b000010010, true);
  add({"[3]", "a.b", "a[*].b", "*[0].x"}, 0b1000, 0, true);
  add({""}, 1, 0, true);
  add({"(*|[*])*"}, 0, 1, false);
  add({"a", "b[0:2].c", "**", "x?", "[*]*"}, 0b10101, 0b01010, false);
  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back(i % 2 == 0 ? "[" + std::to_string(i % 5) + "]" : "*");
  add(std::move(many), 0b1001, 0b0110, false);
  return sets;
}

std::string describe(const ScanOutcome& outcome) {
  std::ostringstream text;
  text << outcome;
  for (const auto& match : outcome.matches) text << "\n  " << match;
  for (const auto& span : outcome.raw_spans) text << "\n  span " << span;
  return text.str();
}

// One way of scanning: a name and a function from (setup, document, cuts) to the outcome.
struct Arm {
  std::string name;
  std::function<ScanOutcome(const ScanSetup&, std::string_view, const std::vector<std::size_t>&)>
      scan;
};

// Every kernel this CPU runs, in both modes, whole and cut. Another way of scanning one
// source (parallel byte ranges, for instance) joins the comparison by appending its arm here.
std::vector<Arm> arms() {
  std::vector<Arm> result;
  for (const KernelDescriptor& kernel : all_kernels()) {
    if (!kernel.available()) continue;
    for (const RunMode mode : {RunMode::Batched, RunMode::Pipelined}) {
      const std::string name = std::string(kernel.name) +
                               (mode == RunMode::Batched ? "/batched" : "/pipelined");
      const KernelDescriptor* chosen = &kernel;
      result.push_back({name + "/whole", [chosen, mode](const ScanSetup& setup,
                                                        std::string_view document,
                                                        const std::vector<std::size_t>&) {
                          ScanSetup configured = setup;
                          configured.kernel = chosen;
                          configured.mode = mode;
                          return testing::scan_whole(configured, document);
                        }});
      result.push_back({name + "/cut", [chosen, mode](const ScanSetup& setup,
                                                      std::string_view document,
                                                      const std::vector<std::size_t>& cuts) {
                          ScanSetup configured = setup;
                          configured.kernel = chosen;
                          configured.mode = mode;
                          return testing::scan_with_cuts(configured, document, cuts);
                        }});
    }
  }
  return result;
}

void check(const std::uint8_t* data, std::size_t size) {
  static const std::vector<ScanSetup> sets = query_sets();
  static const std::vector<Arm> scans = arms();
  if (size < 2) return;
  const ScanSetup& setup = sets[data[0] % sets.size()];
  const std::size_t cut_count = data[1] % 16;
  if (size < 2 + 2 * cut_count) return;
  const std::string_view document(reinterpret_cast<const char*>(data) + 2 + 2 * cut_count,
                                  size - 2 - 2 * cut_count);
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < cut_count && !document.empty(); ++i) {
    const std::size_t raw = data[2 + 2 * i] | std::size_t{data[3 + 2 * i]} << 8;
    cuts.push_back(raw % document.size());
  }

  ScanSetup reference_setup = setup;
  reference_setup.kernel = &all_kernels()[0];  // scalar
  reference_setup.mode = RunMode::Batched;
  const ScanOutcome reference = testing::scan_whole(reference_setup, document);
  for (const Arm& arm : scans) {
    const ScanOutcome outcome = arm.scan(setup, document, cuts);
    if (outcome == reference) continue;
    fail(arm.name + " differs from scalar/batched/whole",
         "reference: " + describe(reference) + "\nactual: " + describe(outcome));
  }
}

}  // namespace
}  // namespace jolvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jolvan::fuzz::check(data, size);
  return 0;
}
