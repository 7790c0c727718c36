#include "dfa_core/dfa.h"

#include <new>
#include <ranges>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/types/span.h>
#include <fmt/format.h>

#include "containers/grow_safely.h"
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
    if (predicate.kind != Predicate::Kind::Name) continue;
    grow_for_one_more(seen_names);
    if (seen_names.insert(predicate.name).second) {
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

using Members = std::vector<std::uint32_t>;

}  // namespace

// The automaton's states as sets of position-automaton states, each a sorted list of members
// kept end to end in one array, found again through a hash set of state numbers that hashes
// and compares the members themselves. Outside the anonymous namespace, like AutomatonBuilder
// (which dfa.h befriends by name), since that holds one.
class StateSets {
 public:
  StateSets() : index_(0, Hash{this}, Equal{this}) {}
  StateSets(const StateSets&) = delete;
  StateSets& operator=(const StateSets&) = delete;

  // The state of `members`, and whether it is new (it then takes the next number).
  std::pair<State, bool> intern(std::span<const std::uint32_t> members) {
    const auto found = index_.find(members);
    if (found != index_.end()) return {*found, false};
    const auto state = static_cast<State>(size());
    members_.insert(members_.end(), members.begin(), members.end());
    begins_.push_back(members_.size());
    grow_for_one_more(index_);
    index_.insert(state);
    return {state, true};
  }

  std::span<const std::uint32_t> members(State state) const {
    return std::span(members_).subspan(begins_[state], begins_[state + 1] - begins_[state]);
  }

  std::size_t size() const { return begins_.size() - 1; }

 private:
  using Span = std::span<const std::uint32_t>;

  struct Hash {
    using is_transparent = void;
    const StateSets* sets;
    std::size_t operator()(Span members) const {
      return absl::Hash<absl::Span<const std::uint32_t>>{}(
          absl::MakeConstSpan(members.data(), members.size()));
    }
    std::size_t operator()(State state) const { return (*this)(sets->members(state)); }
  };
  struct Equal {
    using is_transparent = void;
    const StateSets* sets;
    Span of(Span members) const { return members; }
    Span of(State state) const { return sets->members(state); }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return std::ranges::equal(of(a), of(b));
    }
  };

  std::vector<std::uint32_t> members_;
  std::vector<std::size_t> begins_{0};
  absl::flat_hash_set<State, Hash, Equal> index_;
};

namespace {

// The sorted union of two sorted lists without common members.
Members merged(const Members& a, const Members& b) {
  Members out;
  out.reserve(a.size() + b.size());
  std::ranges::merge(a, b, std::back_inserter(out));
  return out;
}

}  // namespace

// Places each state's transitions, other than its key default, in the shared slot array: the
// first base at or after the lowest free slot where all of them fit, tried a bounded number of
// times before the row is put past the end.
class TransitionPacker {
 public:
  explicit TransitionPacker(QueryAutomaton& automaton) : automaton_(automaton) {}

  // `transitions` is sorted by symbol. Returns false when the slot array outgrows the budget.
  bool place(State state, std::span<const std::pair<SymbolNumber, State>> transitions,
             BuildBudget& budget) {
    QueryAutomaton::Row& row = automaton_.rows_[state];
    if (transitions.empty()) return true;
    auto& slots = automaton_.slots_;
    const SymbolNumber first = transitions.front().first;
    std::size_t base = lowest_free_ > first ? lowest_free_ - first : 0;
    for (int attempt = 0; attempt < kAttempts && !fits(base, transitions); ++attempt) ++base;
    if (!fits(base, transitions)) base = std::max(slots.size(), std::size_t{first}) - first;

    const std::size_t end = base + transitions.back().first + 1;
    if (end > slots.size()) {
      if (!budget.spend(end - slots.size())) return false;
      slots.resize(end);
    }
    row.base = static_cast<std::uint32_t>(base);
    for (const auto& [symbol, target] : transitions) slots[base + symbol] = {state, target};
    while (lowest_free_ < slots.size() && slots[lowest_free_].owner != QueryAutomaton::kNoState) {
      ++lowest_free_;
    }
    return true;
  }

  // Pads the slot array so that every base + symbol lands inside it.
  void finish() {
    std::size_t end = 0;
    for (const QueryAutomaton::Row& row : automaton_.rows_) end = std::max<std::size_t>(end, row.base);
    automaton_.slots_.resize(end + automaton_.symbols_.size() + 1);
  }

 private:
  static constexpr int kAttempts = 64;

  bool fits(std::size_t base, std::span<const std::pair<SymbolNumber, State>> transitions) const {
    const auto& slots = automaton_.slots_;
    for (const auto& transition : transitions) {
      const std::size_t at = base + transition.first;
      if (at < slots.size() && slots[at].owner != QueryAutomaton::kNoState) return false;
    }
    return true;
  }

  QueryAutomaton& automaton_;
  std::size_t lowest_free_ = 0;
};

// Fills the private tables of QueryAutomaton.
class AutomatonBuilder {
 public:
  // The subset construction over the position automaton of `tree`.
  static std::expected<QueryAutomaton, BuildError> build(
      const Query& tree, std::span<const std::uint64_t> owner_masks) {
    auto nfa = build_position_automaton(tree, owner_masks);
    if (!nfa) return std::unexpected(std::move(nfa.error()));

    QueryAutomaton automaton;
    automaton.symbols_ = collect_alphabet(nfa->predicates);
    index_symbols(automaton);
    AutomatonBuilder builder(*nfa, automaton);
    if (!builder.determinize()) return std::unexpected(automaton_too_large());
    return automaton;
  }

  // Matches the top-level value and nothing below it, for whichever bit the caller owns.
  static QueryAutomaton root_query() {
    QueryAutomaton automaton;
    automaton.state_count_ = 1;
    automaton.rows_.resize(1);
    automaton.slots_.resize(1);
    automaton.accepting_ = {1};
    automaton.accept_masks_ = {~std::uint64_t{0}};
    return automaton;
  }

  static void set_query_texts(QueryAutomaton& automaton, std::vector<std::string> texts) {
    automaton.query_texts_ = std::move(texts);
  }

 private:
  // What the edges into one position-automaton state accept, in symbol numbers: a key
  // predicate names one symbol (0 for any key), an index predicate a run of interval symbols.
  struct Label {
    Predicate::Kind kind = Predicate::Kind::AnyKey;
    SymbolNumber name = 0;        // Name: its symbol
    SymbolNumber first = 0;       // Interval, From: the interval symbols [first, end)
    SymbolNumber end = 0;
  };

  AutomatonBuilder(const PositionAutomaton& nfa, QueryAutomaton& automaton)
      : nfa_(nfa), automaton_(automaton), packer_(automaton), seen_(nfa.state_count(), 0) {
    labels_.resize(nfa.state_count());
    for (std::uint32_t t = 1; t < nfa.state_count(); ++t) labels_[t] = label_of(nfa.label_of(t));
  }

  static void index_symbols(QueryAutomaton& automaton) {
    automaton.first_interval_symbol_ = static_cast<std::uint32_t>(automaton.symbols_.size());
    for (SymbolNumber number = 0; number < automaton.symbols_.size(); ++number) {
      const Symbol& symbol = automaton.symbols_[number];
      if (symbol.kind == Symbol::Kind::Name) {
        grow_for_one_more(automaton.names_);
        automaton.names_.emplace(symbol.name, number);
        automaton.add_to_name_filter(symbol.name);
      }
      // Intervals come ascending, so the table is sorted by lo as it is filled.
      if (symbol.kind == Symbol::Kind::Interval) {
        automaton.first_interval_symbol_ = std::min(automaton.first_interval_symbol_, number);
        automaton.intervals_.push_back({symbol.lo, symbol.hi, number});
      }
    }
  }

  // Every elementary interval lies wholly inside or wholly outside an index predicate's
  // interval, and the predicate's bounds are among the elementary bounds.
  Label label_of(const Predicate& predicate) const {
    Label label{predicate.kind};
    const auto& intervals = automaton_.intervals_;
    auto symbol_starting_at = [&](std::uint64_t lo) {
      const auto at = std::ranges::lower_bound(intervals, lo, {}, &QueryAutomaton::IntervalEntry::lo);
      return at == intervals.end() ? automaton_.symbol_count() : at->symbol;
    };
    switch (predicate.kind) {
      case Predicate::Kind::Name:
        label.name = automaton_.names_.find(predicate.name)->second;
        break;
      case Predicate::Kind::AnyKey:
        break;
      case Predicate::Kind::Interval:
        if (predicate.lo >= predicate.hi) break;  // empty: accepts nothing
        label.first = symbol_starting_at(predicate.lo);
        label.end = predicate.hi == kNoUpperBound ? automaton_.symbol_count()
                                                  : symbol_starting_at(predicate.hi);
        break;
      case Predicate::Kind::From:
        label.first = symbol_starting_at(predicate.lo);
        label.end = automaton_.symbol_count();
        break;
    }
    return label;
  }

  // States are numbered in order of discovery and expanded first in, first out; since a new
  // state always gets the next number, expanding them by ascending number is that queue.
  // Within a state, targets are discovered in symbol order. False when over budget.
  bool determinize() {
    const Members start{0};
    if (!add_state(start)) return false;
    for (State state = 0; state < sets_.size(); ++state) {
      if (!expand(state)) return false;
    }
    automaton_.state_count_ = static_cast<std::uint32_t>(sets_.size());
    packer_.finish();
    return true;
  }

  // The state of `members`, added when new; kNoState when over budget.
  State state_of(const Members& members) {
    if (!budget_.spend(1)) return QueryAutomaton::kNoState;
    const auto [state, added] = sets_.intern(members);
    if (added && !note_new_state(members)) return QueryAutomaton::kNoState;
    return state;
  }

  bool add_state(const Members& members) { return state_of(members) != QueryAutomaton::kNoState; }

  bool note_new_state(const Members& members) {
    if (sets_.size() > kMaxAutomatonStates || !budget_.spend(members.size())) return false;
    automaton_.rows_.emplace_back();
    mark_acceptance(members);
    return true;
  }

  // The transitions of one state, grouped by what the successors of its members accept.
  bool expand(State state) {
    collect_successors(state);
    if (budget_.exceeded()) return false;

    transitions_.clear();
    const State key_default = any_key_.empty() ? QueryAutomaton::kNoState : state_of(any_key_);
    if (!any_key_.empty() && key_default == QueryAutomaton::kNoState) return false;
    automaton_.rows_[state].key_default = key_default;
    if (!expand_names() || !expand_intervals()) return false;
    return packer_.place(state, transitions_, budget_);
  }

  // Sorts the successors of the state's members by the kind of their label.
  void collect_successors(State state) {
    ++stamp_;
    any_key_.clear();
    by_name_.clear();
    by_index_.clear();
    // Nothing is interned while the members are read, so the view stays valid.
    for (std::uint32_t member : sets_.members(state)) {
      const auto& successors = nfa_.successors[member];
      if (!budget_.spend(successors.size())) return;
      for (std::uint32_t t : successors) {
        if (seen_[t] == stamp_) continue;
        seen_[t] = stamp_;
        const Label& label = labels_[t];
        switch (label.kind) {
          case Predicate::Kind::AnyKey: any_key_.push_back(t); break;
          case Predicate::Kind::Name: by_name_.emplace_back(label.name, t); break;
          default:
            if (label.first < label.end) by_index_.push_back(t);
            break;
        }
      }
    }
    std::ranges::sort(any_key_);
    std::ranges::sort(by_name_);
    std::ranges::sort(by_index_);
  }

  // A name goes where any key goes, plus to the successors that name it.
  bool expand_names() {
    for (std::size_t i = 0; i < by_name_.size();) {
      const SymbolNumber name = by_name_[i].first;
      Members named;
      for (; i < by_name_.size() && by_name_[i].first == name; ++i) named.push_back(by_name_[i].second);
      const State target = state_of(merged(any_key_, named));
      if (target == QueryAutomaton::kNoState) return false;
      transitions_.emplace_back(name, target);
    }
    return true;
  }

  // Between two neighbouring bounds of the successors' index labels, every interval symbol
  // has the same successors.
  bool expand_intervals() {
    if (by_index_.empty()) return true;
    std::vector<SymbolNumber> bounds;
    for (std::uint32_t t : by_index_) {
      bounds.push_back(labels_[t].first);
      bounds.push_back(labels_[t].end);
    }
    std::ranges::sort(bounds);
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    for (std::size_t j = 1; j < bounds.size(); ++j) {
      Members covering;
      for (std::uint32_t t : by_index_) {
        if (labels_[t].first <= bounds[j - 1] && bounds[j] <= labels_[t].end) covering.push_back(t);
      }
      if (covering.empty()) continue;
      if (!budget_.spend(bounds[j] - bounds[j - 1])) return false;
      const State target = state_of(covering);
      if (target == QueryAutomaton::kNoState) return false;
      for (SymbolNumber symbol = bounds[j - 1]; symbol < bounds[j]; ++symbol) {
        transitions_.emplace_back(symbol, target);
      }
    }
    return true;
  }

  // A state accepts when it holds an accepting position-automaton state; its mask is the union
  // of those states' owner masks, or bit 0 for a single query.
  void mark_acceptance(const Members& members) {
    bool accepting = false;
    std::uint64_t mask = 0;
    for (std::uint32_t s : members) {
      if (nfa_.accepting[s] == 0) continue;
      accepting = true;
      if (!nfa_.owner_masks.empty()) mask |= nfa_.owner_masks[s];
    }
    if (nfa_.owner_masks.empty() && accepting) mask = 1;
    automaton_.accepting_.push_back(accepting ? 1 : 0);
    automaton_.accept_masks_.push_back(mask);
  }

  const PositionAutomaton& nfa_;
  QueryAutomaton& automaton_;
  TransitionPacker packer_;
  BuildBudget budget_;
  StateSets sets_;
  std::vector<Label> labels_;  // per position-automaton state; [0] unused

  // Scratch of one expansion.
  std::vector<std::uint32_t> seen_;  // == stamp_: already collected in this expansion
  std::uint32_t stamp_ = 0;
  Members any_key_;
  std::vector<std::pair<SymbolNumber, std::uint32_t>> by_name_;
  Members by_index_;
  std::vector<std::pair<SymbolNumber, State>> transitions_;
};

std::expected<QueryAutomaton, BuildError> build_automaton(
    const Query& tree, std::span<const std::uint64_t> owner_masks) {
  try {
    if (owner_masks.empty() && tree.is_root()) return AutomatonBuilder::root_query();
    return AutomatonBuilder::build(tree, owner_masks);
  } catch (const std::bad_alloc&) {
    return std::unexpected(build_out_of_memory());
  }
}

std::expected<QueryAutomaton, BuildError> fuse_queries(std::span<const Query> trees) {
  if (trees.size() > kMaxQueriesPerAutomaton) {
    return std::unexpected(as_build_error(too_many_queries_for_automaton(trees.size())));
  }
  if (trees.size() == 1) return build_automaton(trees.front());

  try {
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
  } catch (const std::bad_alloc&) {
    return std::unexpected(build_out_of_memory());
  }
}

std::string CompileError::display() const {
  if (const auto* internal = std::get_if<InternalError>(&cause)) return internal->message;
  if (const auto* build = std::get_if<BuildError>(&cause)) {
    if (build->kind != BuildError::Kind::TooLarge) return build->message;
    if (whole_chunk) {
      return fmt::format("failed to compile queries {} together: {}", query_text, build->message);
    }
    return fmt::format("failed to compile query {}: {}", quoted(query_text), build->message);
  }
  return fmt::format("failed to compile query {}: {}", quoted(query_text),
                     std::get<QueryParseError>(cause).display());
}

namespace {

// A chunk whose automaton is too large: the first query too large on its own is named, or,
// when only their combination is, every query of the chunk.
CompileError too_large_error(std::span<const std::string> texts, std::span<const Query> trees,
                             BuildError error) {
  for (std::size_t i = 0; i < trees.size() && trees.size() > 1; ++i) {
    const auto alone = build_automaton(trees[i]);
    if (!alone && alone.error().kind == BuildError::Kind::TooLarge) {
      return CompileError{texts[i], std::move(error)};
    }
  }
  if (trees.size() == 1) return CompileError{texts.front(), std::move(error)};
  std::string listed;
  for (const std::string& text : texts) {
    if (!listed.empty()) listed += ", ";
    listed += quoted(text);
  }
  return CompileError{std::move(listed), std::move(error), true};
}

std::expected<std::vector<QueryAutomaton>, CompileError> compile_chunks(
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
    if (!automaton) {
      BuildError& error = automaton.error();
      switch (error.kind) {
        case BuildError::Kind::Internal:
          return std::unexpected(CompileError{{}, InternalError{std::move(error.message)}});
        case BuildError::Kind::TooLarge:
          return std::unexpected(too_large_error(chunk, trees, std::move(error)));
        case BuildError::Kind::OutOfMemory:
          return std::unexpected(CompileError{{}, std::move(error)});
      }
    }
    AutomatonBuilder::set_query_texts(*automaton,
                                      std::vector<std::string>(chunk.begin(), chunk.end()));
    automata.push_back(std::move(*automaton));
  }
  return automata;
}

}  // namespace

std::expected<std::vector<QueryAutomaton>, CompileError> compile_queries(
    std::span<const std::string> texts) {
  try {
    return compile_chunks(texts);
  } catch (const std::bad_alloc&) {
    return std::unexpected(CompileError{{}, build_out_of_memory()});
  }
}

}  // namespace jolvan
