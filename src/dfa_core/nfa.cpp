#include "dfa_core/nfa.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace jolvan {

BuildError as_build_error(InternalError error) {
  return BuildError{BuildError::Kind::Internal, std::move(error.message)};
}

InternalError regex_not_implemented() {
  return InternalError{
      "not implemented: regex query steps (/pattern/) are not implemented; the string parser "
      "rejects them before construction, so only a hand-built Query::Regex AST can reach here"};
}

namespace {

using PositionList = std::vector<std::uint32_t>;

// Adds the members of `from` to `into`; both stay sorted and free of duplicates. Positions
// are numbered left to right, so `from` usually lies wholly after `into` and is appended.
void unite(PositionList& into, const PositionList& from) {
  if (from.empty()) return;
  if (into.empty() || into.back() < from.front()) {
    into.insert(into.end(), from.begin(), from.end());
    return;
  }
  PositionList merged;
  merged.reserve(into.size() + from.size());
  std::set_union(into.begin(), into.end(), from.begin(), from.end(), std::back_inserter(merged));
  into = std::move(merged);
}

bool contains_regex(const Query& node) {
  if (node.kind == Query::Kind::Regex) return true;
  return std::ranges::any_of(node.children, contains_regex);
}

// The predicate of a leaf step. Only called for leaves other than `Query::Regex`.
Predicate predicate_of_leaf(const Query& leaf) {
  using Kind = Query::Kind;
  Predicate predicate;
  switch (leaf.kind) {
    case Kind::Field:
      predicate.kind = Predicate::Kind::Name;
      predicate.name = leaf.text;
      break;
    case Kind::FieldWildcard:
      predicate.kind = Predicate::Kind::AnyKey;
      break;
    case Kind::Index:
      // [n, n + 1); the largest index has no successor, so it gives the empty interval.
      predicate.kind = Predicate::Kind::Interval;
      predicate.lo = leaf.index;
      predicate.hi = leaf.index == kNoUpperBound ? kNoUpperBound : leaf.index + 1;
      break;
    case Kind::Range:
      predicate.kind = Predicate::Kind::Interval;
      predicate.lo = leaf.start.value_or(0);
      predicate.hi = leaf.end.value_or(kNoUpperBound);
      break;
    case Kind::ArrayWildcard:
      predicate.kind = Predicate::Kind::Interval;
      predicate.lo = 0;
      predicate.hi = kNoUpperBound;
      break;
    case Kind::RangeFrom:
      predicate.kind = Predicate::Kind::From;
      predicate.lo = leaf.index;
      break;
    default:
      break;
  }
  return predicate;
}

// Nullable, first and last of one subtree.
struct NodeSets {
  bool nullable = false;
  PositionList first;
  PositionList last;
};

// Walks a regex-free tree once, numbering the leaves as it meets them (depth-first, left to
// right) and adding the follow pairs that each inner node creates.
class PositionAnalyzer {
 public:
  NodeSets visit(const Query& node) {
    using Kind = Query::Kind;
    switch (node.kind) {
      case Kind::Sequence: return sequence(node.children);
      case Kind::Disjunction: return disjunction(node.children);
      case Kind::Optional: return optional(node.children);
      case Kind::Star: return star(node.children);
      default: return leaf(node);
    }
  }

  std::vector<Predicate> predicates;
  std::vector<PositionList> follow;
  // Every union is paid for; once the budget is spent the follow lists stop growing and the
  // analysis only runs to its end, to be reported as too large.
  BuildBudget budget;

 private:
  void unite_paid(PositionList& into, const PositionList& from) {
    if (budget.spend(from.size())) unite(into, from);
  }

  NodeSets leaf(const Query& node) {
    const auto position = static_cast<std::uint32_t>(predicates.size());
    predicates.push_back(predicate_of_leaf(node));
    follow.emplace_back();
    return NodeSets{false, {position}, {position}};
  }

  // Each child's first positions may follow the last positions of the prefix before it; the
  // prefix's last set reaches back over nullable children.
  NodeSets sequence(const std::vector<Query>& children) {
    NodeSets sets{true, {}, {}};
    for (const Query& child : children) {
      NodeSets child_sets = visit(child);
      for (std::uint32_t p : sets.last) unite_paid(follow[p], child_sets.first);
      if (sets.nullable) unite_paid(sets.first, child_sets.first);
      if (child_sets.nullable) {
        unite_paid(sets.last, child_sets.last);
      } else {
        sets.last = std::move(child_sets.last);
      }
      sets.nullable = sets.nullable && child_sets.nullable;
    }
    return sets;
  }

  NodeSets disjunction(const std::vector<Query>& alternatives) {
    NodeSets sets;
    for (const Query& alternative : alternatives) {
      NodeSets alternative_sets = visit(alternative);
      sets.nullable = sets.nullable || alternative_sets.nullable;
      unite_paid(sets.first, alternative_sets.first);
      unite_paid(sets.last, alternative_sets.last);
    }
    return sets;
  }

  // A modifier has exactly one child; should a hand-built tree give it several, they are read
  // as a sequence.
  NodeSets optional(const std::vector<Query>& children) {
    NodeSets sets = sequence(children);
    sets.nullable = true;
    return sets;
  }

  NodeSets star(const std::vector<Query>& children) {
    NodeSets sets = sequence(children);
    for (std::uint32_t p : sets.last) unite_paid(follow[p], sets.first);
    sets.nullable = true;
    return sets;
  }
};

std::vector<std::uint32_t> shifted_by_one(const PositionList& positions) {
  std::vector<std::uint32_t> states;
  states.reserve(positions.size());
  for (std::uint32_t p : positions) states.push_back(p + 1);
  return states;
}

}  // namespace

std::expected<PositionSets, BuildError> analyze_positions(const Query& tree) {
  if (contains_regex(tree)) return std::unexpected(as_build_error(regex_not_implemented()));
  PositionAnalyzer analyzer;
  NodeSets sets = analyzer.visit(tree);
  if (analyzer.budget.exceeded()) return std::unexpected(automaton_too_large());
  return PositionSets{std::move(analyzer.predicates), sets.nullable, std::move(sets.first),
                      std::move(sets.last), std::move(analyzer.follow)};
}

std::expected<PositionAutomaton, BuildError> build_position_automaton(
    const Query& tree, std::span<const std::uint64_t> owner_masks) {
  auto sets = analyze_positions(tree);
  if (!sets) return std::unexpected(std::move(sets.error()));

  const std::size_t state_count = sets->position_count() + 1;
  if (!owner_masks.empty() && owner_masks.size() != state_count) {
    return std::unexpected(as_build_error(InternalError{
        fmt::format("owner masks cover {} states but the position automaton has {}",
                    owner_masks.size(), state_count)}));
  }

  PositionAutomaton nfa;
  nfa.predicates = std::move(sets->predicates);
  nfa.successors.reserve(state_count);
  nfa.successors.push_back(shifted_by_one(sets->first));
  for (const PositionList& next : sets->follow) nfa.successors.push_back(shifted_by_one(next));

  nfa.accepting.assign(state_count, 0);
  nfa.accepting[0] = sets->nullable ? 1 : 0;
  for (std::uint32_t p : sets->last) nfa.accepting[p + 1] = 1;

  nfa.owner_masks.assign(owner_masks.begin(), owner_masks.end());
  return nfa;
}

}  // namespace jolvan
