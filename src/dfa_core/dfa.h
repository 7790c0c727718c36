// The deterministic automaton of one chunk of at most 64 queries, stepped once per object
// member and array element, and the compilation of a run's query texts into such automata.
#pragma once

#include <algorithm>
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

  // The state after an object member whose key has the raw bytes `key` (the bytes between the
  // key's quotes in the document, escapes left as written). kNoState when no query goes on
  // through that member, and for any `state` out of range (kNoState included).
  State step_key(State state, std::string_view key) const {
    // An automaton that names no key (the root query of a table's rows, say) needs no lookup.
    if (names_.empty()) return transition(state, kOtherKeySymbol);
    const auto found = names_.find(absl::string_view(key.data(), key.size()));
    return transition(state, found == names_.end() ? kOtherKeySymbol : found->second);
  }

  // The state after the array element at 0-based `index`; kNoState as for step_key.
  State step_index(State state, std::uint64_t index) const {
    // The last interval starting at or below `index` is the only one that can hold it.
    const auto after = std::upper_bound(
        intervals_.begin(), intervals_.end(), index,
        [](std::uint64_t value, const IntervalEntry& entry) { return value < entry.lo; });
    if (after == intervals_.begin()) return kNoState;
    const IntervalEntry& entry = *std::prev(after);
    if (index >= entry.hi) return kNoState;
    return transition(state, entry.symbol);
  }

  // Whether some query matches a value reached in `state`; false for states out of range.
  bool is_accepting(State state) const { return state < state_count_ && accepting_[state] != 0; }

  // Bit i set: query i of the chunk matches a value reached in `state`; 0 out of range.
  std::uint64_t accept_mask(State state) const {
    return state < state_count_ ? accept_masks_[state] : 0;
  }

  // The transition table read directly; kNoState for no transition or out-of-range arguments.
  State transition(State state, std::uint32_t symbol) const {
    if (state >= state_count_ || symbol >= symbol_count()) return kNoState;
    return transitions_[static_cast<std::size_t>(state) * symbol_count() + symbol];
  }

  std::uint32_t state_count() const { return state_count_; }
  std::uint32_t symbol_count() const { return static_cast<std::uint32_t>(symbols_.size()); }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  // The texts of the chunk's queries, in order (query i is bit i); empty for an automaton
  // built from a tree rather than compiled from texts.
  const std::vector<std::string>& query_texts() const { return query_texts_; }

 private:
  friend class AutomatonBuilder;

  struct IntervalEntry {
    std::uint64_t lo;
    std::uint64_t hi;
    std::uint32_t symbol;
  };

  std::uint32_t state_count_ = 0;
  std::vector<Symbol> symbols_;
  std::vector<State> transitions_;  // state_count_ rows of symbol_count() columns
  std::vector<std::uint8_t> accepting_;
  std::vector<std::uint64_t> accept_masks_;
  // Keyed by std::string with absl's transparent hash, so a key's bytes are looked up as they
  // are, without building a string. (absl::string_view may be its own type, hence the wrap.)
  absl::flat_hash_map<std::string, std::uint32_t> names_;
  std::vector<IntervalEntry> intervals_;  // sorted by lo, disjoint
  std::vector<std::string> query_texts_;
};

// Builds the automaton of one tree. Without owner masks the tree is a single query (bit 0);
// the root query (the empty sequence) then matches only the top-level value, with every bit of
// its accept mask set. With owner masks (one per position-automaton state, see
// build_position_automaton) each state's mask is the union of its accepting members' masks.
// Fails for a tree holding a `Query::Regex` step, or for masks of the wrong length.
std::expected<QueryAutomaton, InternalError> build_automaton(
    const Query& tree, std::span<const std::uint64_t> owner_masks = {});

// One automaton for up to 64 trees, tree i owning bit i. A single tree is built on its own.
std::expected<QueryAutomaton, InternalError> fuse_queries(std::span<const Query> trees);

// Why a run's queries did not compile: a text that does not parse, or (never for trees that
// came from the parser) an internal error of the builder.
struct CompileError {
  std::string query_text;  // the text that failed to parse; empty for an internal error
  std::variant<QueryParseError, InternalError> cause;

  bool is_internal() const { return std::holds_alternative<InternalError>(cause); }

  // "failed to compile query {:?}: {}" for a parse failure; the message of an internal error.
  std::string display() const;
};

// One automaton per consecutive chunk of 64 texts (the last one holds the rest), each keeping
// its chunk's texts; or the failure of the first text, in order, that does not parse.
std::expected<std::vector<QueryAutomaton>, CompileError> compile_queries(
    std::span<const std::string> texts);

}  // namespace jolvan
