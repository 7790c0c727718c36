#include "run/root_array_split.h"

#include <optional>

#include "dfa_core/nfa.h"

namespace jolvan {
namespace {

// The state every element of a top-level array reaches in `automaton`, whatever its index
// (kNoState when none goes anywhere); nothing when it depends on the index. Indices outside
// every interval go nowhere.
std::optional<QueryAutomaton::State> state_of_every_root_element(
    const QueryAutomaton& automaton) {
  constexpr auto start = QueryAutomaton::kStartState;
  QueryAutomaton::State common = QueryAutomaton::kNoState;
  bool seen = false;
  bool covers_every_index = true;
  std::uint64_t covered_to = 0;
  const std::vector<Symbol>& symbols = automaton.symbols();
  for (std::uint32_t symbol = 0; symbol < symbols.size(); ++symbol) {
    if (symbols[symbol].kind != Symbol::Kind::Interval) continue;
    const QueryAutomaton::State target = automaton.transition(start, symbol);
    if (seen && target != common) return std::nullopt;
    seen = true;
    common = target;
    if (symbols[symbol].lo != covered_to) covers_every_index = false;
    covered_to = symbols[symbol].hi;
  }
  if (covered_to != kNoUpperBound) covers_every_index = false;
  if (common != QueryAutomaton::kNoState && !covers_every_index) return std::nullopt;
  return common;
}

}  // namespace

bool splits_between_root_array_elements(
    std::span<const std::shared_ptr<const QueryAutomaton>> automata) {
  bool some_element_matters = false;
  for (const auto& automaton : automata) {
    // A query of the array itself would capture it across every range.
    if (automaton->is_accepting(QueryAutomaton::kStartState)) return false;
    const std::optional<QueryAutomaton::State> element = state_of_every_root_element(*automaton);
    if (!element) return false;
    if (*element != QueryAutomaton::kNoState) some_element_matters = true;
  }
  return some_element_matters;
}

}  // namespace jolvan
