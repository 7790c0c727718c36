// Positions of a query tree (its leaf steps) and the position automaton built from them:
// one state per position plus a start state, with edges labelled by the target's predicate.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "dfa_core/build_budget.h"
#include "dfa_core/query.h"

namespace jolvan {

// An array-index bound that stands for "no upper bound". The index itself lies in no interval.
inline constexpr std::uint64_t kNoUpperBound = std::numeric_limits<std::uint64_t>::max();

// A broken internal invariant (a hand-built tree the builder cannot compile, too many queries
// for one bit mask). It is a programming error, never a user error, and is reported as such.
struct InternalError {
  std::string message;

  bool operator==(const InternalError&) const = default;
};

// The error for a `Query::Regex` step, which the parser never produces.
InternalError regex_not_implemented();

// An internal error as a build failure.
BuildError as_build_error(InternalError error);

// What a position accepts: a member name, any key, an index interval [lo, hi), or every
// index from `lo` on.
struct Predicate {
  enum class Kind : std::uint8_t { Name, AnyKey, Interval, From };

  Kind kind = Kind::AnyKey;
  std::string name;      // Name: the name's UTF-8 bytes
  std::uint64_t lo = 0;  // Interval: the first index; From: the first index
  std::uint64_t hi = 0;  // Interval: one past the last index (kNoUpperBound: unbounded)

  bool operator==(const Predicate&) const = default;
};

// The position sets of a whole tree. Positions are numbered 0, 1, ... in depth-first,
// left-to-right order of the leaves; every list below is sorted and free of duplicates.
struct PositionSets {
  std::vector<Predicate> predicates;               // one per position
  bool nullable = false;                           // the tree matches the empty path
  std::vector<std::uint32_t> first;                // positions that can start a path
  std::vector<std::uint32_t> last;                 // positions that can end a path
  std::vector<std::vector<std::uint32_t>> follow;  // per position: the positions that may come next

  std::size_t position_count() const { return predicates.size(); }
};

// Fails for a tree holding a `Query::Regex` step, and for one whose follow lists would hold
// more entries than the build budget allows.
std::expected<PositionSets, BuildError> analyze_positions(const Query& tree);

// The nondeterministic automaton of a tree. State 0 is the start; state p + 1 stands for
// position p, and every edge into it is labelled with position p's predicate.
struct PositionAutomaton {
  std::vector<Predicate> predicates;                   // per position (the edge labels)
  std::vector<std::vector<std::uint32_t>> successors;  // per state: target states, ascending
  std::vector<std::uint8_t> accepting;                 // per state: 1 when a match may end here
  std::vector<std::uint64_t> owner_masks;              // per state: owning queries; empty if none

  std::size_t state_count() const { return successors.size(); }
  const Predicate& label_of(std::uint32_t target_state) const {
    return predicates[target_state - 1];
  }
};

// `owner_masks`, when not empty, holds one mask per state: [0] for the start (the queries
// whose trees are nullable) and [p + 1] for position p (the query whose tree holds it).
std::expected<PositionAutomaton, BuildError> build_position_automaton(
    const Query& tree, std::span<const std::uint64_t> owner_masks = {});

}  // namespace jolvan
