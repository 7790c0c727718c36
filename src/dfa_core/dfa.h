// The deterministic automaton of one chunk of at most 64 queries, stepped once per object
// member and array element, and the compilation of a run's query texts into such automata.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <iterator>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/strings/string_view.h>

#include "dfa_core/nfa.h"
#include "dfa_core/parser.h"
#include "dfa_core/query.h"

namespace jolvan {

// Query ownership is one bit of a 64-bit mask, so one automaton (and one driver) holds at most
// this many queries.
inline constexpr std::size_t kMaxQueriesPerAutomaton = 64;

// "cannot fuse {count} queries into one automaton (limit 64); split them across several"
InternalError too_many_queries_for_automaton(std::size_t count);
// "cannot fuse {count} queries into one driver (limit 64)"
InternalError too_many_queries_for_driver(std::size_t count);

// One input class of an automaton. Symbol 0 is always `OtherKey`, then one `Name` per distinct
// field name in order of first appearance, then the elementary index intervals, ascending.
struct Symbol {
  enum class Kind : std::uint8_t { OtherKey, Name, Interval };

  Kind kind = Kind::OtherKey;
  std::string name;      // Name: the field name's UTF-8 bytes
  std::uint64_t lo = 0;  // Interval: [lo, hi); hi == kNoUpperBound means unbounded
  std::uint64_t hi = 0;

  bool operator==(const Symbol&) const = default;
};

// Immutable once built; every operation only reads, so one automaton may be shared by threads.
class QueryAutomaton {
 public:
  using State = std::uint32_t;
  static constexpr State kNoState = std::numeric_limits<State>::max();
  static constexpr State kStartState = 0;
  static constexpr std::uint32_t kOtherKeySymbol = 0;

  // The state after an object member whose key has the bytes `key` (the bytes between the
  // key's quotes in the document; the walker decodes a key holding escapes first). kNoState
  // when no query goes on through that member, and for any `state` out of range (kNoState
  // included).
  State step_key(State state, std::string_view key) const {
    if (state >= state_count_) return kNoState;
    // An automaton that names no key (the root query of a table's rows, say) needs no lookup.
    if (names_.empty() || !may_be_a_name(key)) return rows_[state].key_default;
    const auto found = names_.find(absl::string_view(key.data(), key.size()));
    if (found == names_.end()) return rows_[state].key_default;
    return lookup(state, found->second, rows_[state].key_default);
  }

  // The state after the array element at 0-based `index`; kNoState as for step_key.
  State step_index(State state, std::uint64_t index) const {
    if (state >= state_count_) return kNoState;
    // The last interval starting at or below `index` is the only one that can hold it.
    const auto after = std::upper_bound(
        intervals_.begin(), intervals_.end(), index,
        [](std::uint64_t value, const IntervalEntry& entry) { return value < entry.lo; });
    if (after == intervals_.begin()) return kNoState;
    const IntervalEntry& entry = *std::prev(after);
    if (index >= entry.hi) return kNoState;
    return lookup(state, entry.symbol, kNoState);
  }

  // Whether some query matches a value reached in `state`; false for states out of range.
  bool is_accepting(State state) const { return state < state_count_ && accepting_[state] != 0; }

  // Bit i set: query i of the chunk matches a value reached in `state`; 0 out of range.
  std::uint64_t accept_mask(State state) const {
    return state < state_count_ ? accept_masks_[state] : 0;
  }

  // The transition of (state, symbol); kNoState for no transition or out-of-range arguments.
  State transition(State state, std::uint32_t symbol) const {
    if (state >= state_count_ || symbol >= symbol_count()) return kNoState;
    return lookup(state, symbol, symbol < first_interval_symbol_ ? rows_[state].key_default
                                                                 : kNoState);
  }

  std::uint32_t state_count() const { return state_count_; }
  std::uint32_t symbol_count() const { return static_cast<std::uint32_t>(symbols_.size()); }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  // The texts of the chunk's queries, in order (query i is bit i); empty for an automaton
  // built from a tree rather than compiled from texts.
  const std::vector<std::string>& query_texts() const { return query_texts_; }

 private:
  friend class AutomatonBuilder;
  friend class TransitionPacker;

  struct IntervalEntry {
    std::uint64_t lo;
    std::uint64_t hi;
    std::uint32_t symbol;
  };

  // Transitions are stored compressed: every key symbol of a state without a transition of
  // its own goes to the state's key default (where keys matching no name go), and the other
  // transitions sit in one shared slot array at base + symbol, tagged with their owner state.
  // A state with a thousand name transitions and one with none thus both cost what they use,
  // and a step stays a direct index.
  struct Row {
    std::uint32_t base = 0;
    State key_default = kNoState;
  };
  struct Slot {
    State owner = kNoState;
    State target = kNoState;
  };

  // Whether some name has the length and first byte of `key`. Most keys of a document are
  // named by no query: this turns them away before they are hashed.
  bool may_be_a_name(std::string_view key) const {
    if (key.empty()) return true;
    const auto first = static_cast<std::uint8_t>(key[0]);
    return (name_filter_[key.size() % kNameFilterLengths][first >> 6] >> (first & 63)) & 1;
  }
  // Marks the length and first byte of a name in the filter.
  void add_to_name_filter(std::string_view name) {
    if (name.empty()) return;
    const auto first = static_cast<std::uint8_t>(name[0]);
    name_filter_[name.size() % kNameFilterLengths][first >> 6] |= std::uint64_t{1} << (first & 63);
  }

  // `slots_` reaches past every row's base + symbol_count(), so no bound check is needed.
  State lookup(State state, std::uint32_t symbol, State otherwise) const {
    const Slot& slot = slots_[rows_[state].base + symbol];
    return slot.owner == state ? slot.target : otherwise;
  }

  std::uint32_t state_count_ = 0;
  std::vector<Symbol> symbols_;
  std::uint32_t first_interval_symbol_ = 0;  // symbols from here on are intervals
  std::vector<Row> rows_;                    // one per state
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> accepting_;
  std::vector<std::uint64_t> accept_masks_;
  // Keyed by std::string with absl's transparent hash, so a key's bytes are looked up as they
  // are, without building a string. (absl::string_view may be its own type, hence the wrap.)
  absl::flat_hash_map<std::string, std::uint32_t> names_;
  // Per name length (modulo kNameFilterLengths), the set of the names' first bytes.
  static constexpr std::size_t kNameFilterLengths = 32;
  std::array<std::array<std::uint64_t, 4>, kNameFilterLengths> name_filter_{};
  std::vector<IntervalEntry> intervals_;  // sorted by lo, disjoint
  std::vector<std::string> query_texts_;
};

// Builds the automaton of one tree. Without owner masks the tree is a single query (bit 0);
// the root query (the empty sequence) then matches only the top-level value, with every bit of
// its accept mask set. With owner masks (one per position-automaton state, see
// build_position_automaton) each state's mask is the union of its accepting members' masks.
// Fails for a tree holding a `Query::Regex` step, for masks of the wrong length, for an
// automaton beyond the build budget (build_budget.h), and when memory runs out.
std::expected<QueryAutomaton, BuildError> build_automaton(
    const Query& tree, std::span<const std::uint64_t> owner_masks = {});

// One automaton for up to 64 trees, tree i owning bit i. A single tree is built on its own.
std::expected<QueryAutomaton, BuildError> fuse_queries(std::span<const Query> trees);

// Why a run's queries did not compile: a text that does not parse, an automaton beyond the
// build budget, memory running out, or (never for trees that came from the parser) an
// internal error of the builder.
struct CompileError {
  // The text that failed; for a chunk too large only as a whole, its texts joined by ", " in
  // quoted form; empty for an internal error or lack of memory.
  std::string query_text;
  std::variant<QueryParseError, InternalError, BuildError> cause;
  bool whole_chunk = false;  // query_text lists the texts of a chunk

  bool is_internal() const { return std::holds_alternative<InternalError>(cause); }
  bool is_out_of_memory() const {
    const auto* build = std::get_if<BuildError>(&cause);
    return build != nullptr && build->kind == BuildError::Kind::OutOfMemory;
  }

  // "failed to compile query {:?}: {}" for a parse failure or an automaton too large; the
  // message of an internal error or of lack of memory.
  std::string display() const;
};

// One automaton per consecutive chunk of 64 texts (the last one holds the rest), each keeping
// its chunk's texts; or the failure of the first text, in order, that does not parse.
std::expected<std::vector<QueryAutomaton>, CompileError> compile_queries(
    std::span<const std::string> texts);

}  // namespace jolvan
