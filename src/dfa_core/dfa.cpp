#include "dfa_core/dfa.h"

#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "text/quoted.h"

namespace jolvan {

InternalError too_many_queries_for_automaton(std::size_t count) {
  return InternalError{
      fmt::format("cannot fuse {} queries into one automaton (limit {}); split them across several",
                  count, kMaxQueriesPerAutomaton)};
}

InternalError too_many_queries_for_driver(std::size_t count) {
  return InternalError{fmt::format("cannot fuse {} queries into one driver (limit {})", count,
                                   kMaxQueriesPerAutomaton)};
}

namespace {

using SymbolNumber = std::uint32_t;
using State = QueryAutomaton::State;

// The alphabet of a position automaton: `OtherKey`, the field names in order of first
// appearance (positions are numbered in that order), then the elementary intervals cut out by
// every bound of every index predicate.
std::vector<Symbol> collect_alphabet(const std::vector<Predicate>& predicates) {
  std::vector<Symbol> symbols{Symbol{}};

  absl::flat_hash_set<std::string_view> seen_names;
  for (const Predicate& predicate : predicates) {
    if (predicate.kind == Predicate::Kind::Name && seen_names.insert(predicate.name).second) {
      symbols.push_back(Symbol{Symbol::Kind::Name, predicate.name, 0, 0});
    }
  }

  std::vector<std::uint64_t> bounds;
  for (const Predicate& predicate : predicates) {
    const bool is_interval = predicate.kind == Predicate::Kind::Interval;
    if (!is_interval && predicate.kind != Predicate::Kind::From) continue;
    const std::uint64_t hi = is_interval ? predicate.hi : kNoUpperBound;
    if (predicate.lo >= hi) continue;  // an empty interval cuts nothing
    bounds.push_back(predicate.lo);
    bounds.push_back(hi);
  }
  std::ranges::sort(bounds);
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  for (std::size_t j = 1; j < bounds.size(); ++j) {
    symbols.push_back(Symbol{Symbol::Kind::Interval, {}, bounds[j - 1], bounds[j]});
  }
  return symbols;
}

// Key predicates accept only key symbols and index predicates only index symbols. Every
// elementary interval lies wholly inside or wholly outside each predicate's interval.
bool accepts(const Predicate& predicate, const Symbol& symbol) {
  switch (predicate.kind) {
    case Predicate::Kind::Name:
      return symbol.kind == Symbol::Kind::Name && symbol.name == predicate.name;
    case Predicate::Kind::AnyKey:
      return symbol.kind != Symbol::Kind::Interval;
    case Predicate::Kind::Interval:
      return symbol.kind == Symbol::Kind::Interval && predicate.lo <= symbol.lo &&
             symbol.hi <= predicate.hi;
    case Predicate::Kind::From:
      return symbol.kind == Symbol::Kind::Interval && predicate.lo <= symbol.lo;
  }
  return false;
}

// A set of position-automaton states: one byte per state, 1 for a member.
using StateSet = std::vector<std::uint8_t>;

std::vector<std::uint32_t> members_of(const StateSet& set) {
  std::vector<std::uint32_t> members;
  for (std::uint32_t s = 0; s < set.size(); ++s) {
    if (set[s] != 0) members.push_back(s);
  }
  return members;
}

}  // namespace

// Fills the private tables of QueryAutomaton.
class AutomatonBuilder {
 public:
  // The subset construction over the position automaton of `tree`.
  static std::expected<QueryAutomaton, InternalError> build(
      const Query& tree, std::span<const std::uint64_t> owner_masks) {
    auto nfa = build_position_automaton(tree, owner_masks);
    if (!nfa) return std::unexpected(std::move(nfa.error()));

    QueryAutomaton automaton;
    automaton.symbols_ = collect_alphabet(nfa->predicates);
    index_symbols(automaton);
    determinize(*nfa, automaton);
    return automaton;
  }

  // Matches the top-level value and nothing below it, for whichever bit the caller owns.
  static QueryAutomaton root_query() {
    QueryAutomaton automaton;
    automaton.state_count_ = 1;
    automaton.accepting_ = {1};
    automaton.accept_masks_ = {~std::uint64_t{0}};
    return automaton;
  }

  static void set_query_texts(QueryAutomaton& automaton, std::vector<std::string> texts) {
    automaton.query_texts_ = std::move(texts);
  }

 private:
  static void index_symbols(QueryAutomaton& automaton) {
    for (SymbolNumber number = 0; number < automaton.symbols_.size(); ++number) {
      const Symbol& symbol = automaton.symbols_[number];
      if (symbol.kind == Symbol::Kind::Name) automaton.names_.emplace(symbol.name, number);
      // Intervals come ascending, so the table is sorted by lo as it is filled.
      if (symbol.kind == Symbol::Kind::Interval) {
        automaton.intervals_.push_back({symbol.lo, symbol.hi, number});
      }
    }
  }

  // accepted[t * symbol_count + symbol]: whether the edges into state t (t >= 1) accept the
  // symbol; row 0 (the start state, which no edge enters) stays empty.
  static std::vector<std::uint8_t> label_table(const PositionAutomaton& nfa,
                                               const std::vector<Symbol>& symbols) {
    std::vector<std::uint8_t> accepted(nfa.state_count() * symbols.size(), 0);
    for (std::uint32_t t = 1; t < nfa.state_count(); ++t) {
      for (SymbolNumber symbol = 0; symbol < symbols.size(); ++symbol) {
        accepted[t * symbols.size() + symbol] = accepts(nfa.label_of(t), symbols[symbol]) ? 1 : 0;
      }
    }
    return accepted;
  }

  // States are numbered in order of discovery and expanded first in, first out; since a new
  // state always gets the next number, expanding them by ascending number is that queue.
  static void determinize(const PositionAutomaton& nfa, QueryAutomaton& automaton) {
    const std::size_t symbol_count = automaton.symbols_.size();
    const std::vector<std::uint8_t> accepted = label_table(nfa, automaton.symbols_);

    std::vector<StateSet> sets;
    absl::flat_hash_map<StateSet, State> state_of_set;
    auto add_state = [&](StateSet set) {
      const auto number = static_cast<State>(sets.size());
      state_of_set.emplace(set, number);
      sets.push_back(std::move(set));
      automaton.transitions_.resize(automaton.transitions_.size() + symbol_count,
                                    QueryAutomaton::kNoState);
      return number;
    };

    StateSet start(nfa.state_count(), 0);
    start[0] = 1;
    add_state(std::move(start));

    for (State state = 0; state < sets.size(); ++state) {
      const std::vector<std::uint32_t> members = members_of(sets[state]);
      for (SymbolNumber symbol = 0; symbol < symbol_count; ++symbol) {
        StateSet next(nfa.state_count(), 0);
        bool empty = true;
        for (std::uint32_t s : members) {
          for (std::uint32_t t : nfa.successors[s]) {
            if (accepted[t * symbol_count + symbol] == 0) continue;
            next[t] = 1;
            empty = false;
          }
        }
        if (empty) continue;
        const auto found = state_of_set.find(next);
        const State target =
            found != state_of_set.end() ? found->second : add_state(std::move(next));
        automaton.transitions_[state * symbol_count + symbol] = target;
      }
    }

    automaton.state_count_ = static_cast<std::uint32_t>(sets.size());
    for (const StateSet& set : sets) mark_acceptance(nfa, set, automaton);
  }

  // A state accepts when it holds an accepting position-automaton state; its mask is the union
  // of those states' owner masks, or bit 0 for a single query.
  static void mark_acceptance(const PositionAutomaton& nfa, const StateSet& set,
                              QueryAutomaton& automaton) {
    bool accepting = false;
    std::uint64_t mask = 0;
    for (std::uint32_t s = 0; s < set.size(); ++s) {
      if (set[s] == 0 || nfa.accepting[s] == 0) continue;
      accepting = true;
      if (!nfa.owner_masks.empty()) mask |= nfa.owner_masks[s];
    }
    if (nfa.owner_masks.empty() && accepting) mask = 1;
    automaton.accepting_.push_back(accepting ? 1 : 0);
    automaton.accept_masks_.push_back(mask);
  }
};

std::expected<QueryAutomaton, InternalError> build_automaton(
    const Query& tree, std::span<const std::uint64_t> owner_masks) {
  if (owner_masks.empty() && tree.is_root()) return AutomatonBuilder::root_query();
  return AutomatonBuilder::build(tree, owner_masks);
}

std::expected<QueryAutomaton, InternalError> fuse_queries(std::span<const Query> trees) {
  if (trees.size() > kMaxQueriesPerAutomaton) {
    return std::unexpected(too_many_queries_for_automaton(trees.size()));
  }
  if (trees.size() == 1) return build_automaton(trees.front());

  // Positions of the disjunction are those of tree 0, then tree 1, ..., in order, so each
  // tree's positions take its bit; the start takes the bits of the trees that are nullable.
  std::vector<std::uint64_t> owner_masks{0};
  for (std::size_t i = 0; i < trees.size(); ++i) {
    const auto sets = analyze_positions(trees[i]);
    if (!sets) return std::unexpected(sets.error());
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (sets->nullable) owner_masks[0] |= bit;
    owner_masks.insert(owner_masks.end(), sets->position_count(), bit);
  }
  const Query disjunction = Query::disjunction(std::vector<Query>(trees.begin(), trees.end()));
  return build_automaton(disjunction, owner_masks);
}

std::string CompileError::display() const {
  if (const auto* internal = std::get_if<InternalError>(&cause)) return internal->message;
  return fmt::format("failed to compile query {}: {}", quoted(query_text),
                     std::get<QueryParseError>(cause).display());
}

std::expected<std::vector<QueryAutomaton>, CompileError> compile_queries(
    std::span<const std::string> texts) {
  std::vector<QueryAutomaton> automata;
  for (std::size_t chunk_start = 0; chunk_start < texts.size();
       chunk_start += kMaxQueriesPerAutomaton) {
    const auto chunk =
        texts.subspan(chunk_start, std::min(kMaxQueriesPerAutomaton, texts.size() - chunk_start));

    std::vector<Query> trees;
    trees.reserve(chunk.size());
    for (const std::string& text : chunk) {
      auto tree = parse_query(text);
      if (!tree) return std::unexpected(CompileError{text, std::move(tree.error())});
      trees.push_back(std::move(*tree));
    }

    auto automaton = fuse_queries(trees);
    if (!automaton) return std::unexpected(CompileError{{}, std::move(automaton.error())});
    AutomatonBuilder::set_query_texts(*automaton,
                                      std::vector<std::string>(chunk.begin(), chunk.end()));
    automata.push_back(std::move(*automaton));
  }
  return automata;
}

}  // namespace jolvan
