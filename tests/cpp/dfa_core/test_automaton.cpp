// Tests of the query automaton: position sets, alphabet, subset construction, chunking, the
// run-time steps, and the matching meaning checked against a direct interpreter of query trees.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dfa_core/dfa.h"
#include "dfa_core/nfa.h"
#include "dfa_core/parser.h"
#include "dfa_core/query.h"

namespace jolvan {
namespace {

// Intervals are half-open and use kMax as their open end, so the index kMax itself lies in none of
// them. The tests below therefore expect it to match no bracket step, while kMax - 1 is the
// largest index that can match.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr auto kNone = QueryAutomaton::kNoState;

// ---- Trees, written the way the parser builds them -------------------------------------------

Query F(std::string name) { return Query::field(std::move(name)); }
Query I(std::uint64_t n) { return Query::index_step(n); }
// A missing start means 0 and a missing end means kMax, as the interpreter and the expected
// predicates below spell out.
Query R(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
  return Query::range(start, end);
}
Query From(std::uint64_t start) { return Query::range_from(start); }
Query AnyKey() { return Query::field_wildcard(); }
Query AnyIndex() { return Query::array_wildcard(); }
Query Opt(Query child) { return Query::optional(std::move(child)); }
Query Star(Query child) { return Query::star(std::move(child)); }
Query Seq(std::vector<Query> steps) { return Query::sequence(std::move(steps)); }
Query Or(std::vector<Query> alternatives) { return Query::disjunction(std::move(alternatives)); }

// ---- Paths below the top-level value ---------------------------------------------------------

// One step of a path: an object key (its raw bytes) or an array index.
using PathStep = std::variant<std::string, std::uint64_t>;
using Path = std::vector<PathStep>;

// "a/#3/b" is key a, index 3, key b; "" is the top-level value itself.
Path path(std::string_view text) {
  Path steps;
  // Without this early return the loop would produce one step with an empty key, which is a
  // different path from the top-level value. A test that needs the empty key builds its Path
  // directly.
  if (text.empty()) return steps;
  std::size_t begin = 0;
  while (true) {
    const std::size_t slash = text.find('/', begin);
    // On the last part slash is npos, and npos - begin is still at least as long as the rest of
    // the text, so substr stops at the end.
    const std::string_view part = text.substr(begin, slash - begin);
    if (!part.empty() && part[0] == '#') {
      // A leading # turns the part into an index, so this notation cannot write a key that starts
      // with # or contains a slash. "#18446744073709551615" still fits and gives kMax.
      steps.emplace_back(std::stoull(std::string(part.substr(1))));
    } else {
      steps.emplace_back(std::string(part));
    }
    if (slash == std::string_view::npos) break;
    begin = slash + 1;
  }
  return steps;
}

// Runs the automaton from the start state along the path, as the walker does: the accept mask
// of the final state, or 0 when some step yields no state.
std::uint64_t match_mask(const QueryAutomaton& automaton, const Path& steps) {
  QueryAutomaton::State state = QueryAutomaton::kStartState;
  for (const PathStep& step : steps) {
    if (const auto* key = std::get_if<std::string>(&step)) {
      state = automaton.step_key(state, *key);
    } else {
      state = automaton.step_index(state, std::get<std::uint64_t>(step));
    }
    // Stopping here keeps a dead path dead. The early 0 also looks the same to the caller as a
    // live state that accepts nothing, so callers learn only whether the path matched, not how it
    // failed.
    if (state == kNone) return 0;
  }
  return automaton.accept_mask(state);
}

QueryAutomaton build(const Query& tree) {
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  auto automaton = build_automaton(tree);
  EXPECT_TRUE(automaton.has_value()) << automaton.error().message;
  return std::move(*automaton);
}

// Bit i of every accept mask belongs to trees[i], so the order of the vector decides which bit a
// test has to look at.
QueryAutomaton fuse(const std::vector<Query>& trees) {
  auto automaton = fuse_queries(trees);
  EXPECT_TRUE(automaton.has_value()) << automaton.error().message;
  return std::move(*automaton);
}

// ---- An independent interpreter of query trees over paths ------------------------------------

bool leaf_accepts(const Query& leaf, const PathStep& step) {
  // Exactly one of the two pointers is non-null, so each case below tests the kind of the step and
  // its value in one expression, and a key can never satisfy a bracket leaf or the reverse.
  const auto* key = std::get_if<std::string>(&step);
  const auto* index = std::get_if<std::uint64_t>(&step);
  switch (leaf.kind) {
    case Query::Kind::Field: return key && *key == leaf.text;
    case Query::Kind::FieldWildcard: return key != nullptr;
    // The kMax test matters for a leaf that names kMax itself: the automaton turns it into an
    // empty interval, and the interpreter has to agree.
    case Query::Kind::Index: return index && *index == leaf.index && *index != kMax;
    case Query::Kind::Range:
      // Reversed bounds need no special case. For [3:1] no index is both at least 3 and below 1,
      // so the leaf accepts nothing.
      return index && *index >= leaf.start.value_or(0) && *index < leaf.end.value_or(kMax);
    case Query::Kind::RangeFrom: return index && *index >= leaf.index && *index != kMax;
    case Query::Kind::ArrayWildcard: return index && *index != kMax;
    default: return false;
  }
}

// Every offset of `steps` at which a match of `node` that begins at `from` can end.
std::set<std::size_t> match_ends(const Query& node, const Path& steps, std::size_t from) {
  // Returning a set of offsets instead of yes or no lets a parent try each way its child can
  // match. Nothing here uses positions, symbols or states, so a mistake in the automaton code is
  // unlikely to be repeated in the interpreter.
  std::set<std::size_t> ends;
  switch (node.kind) {
    case Query::Kind::Sequence: {
      // Each child starts from every offset where the previous ones could end. For a?.b on the
      // path a/b the set goes {0}, then {0, 1}, then {2}. A sequence without children keeps {from}
      // and so matches the empty path.
      ends = {from};
      for (const Query& child : node.children) {
        std::set<std::size_t> next;
        // Offsets reached in several ways merge into one, so the set never holds more than
        // steps.size() + 1 entries.
        for (std::size_t offset : ends) next.merge(match_ends(child, steps, offset));
        ends = std::move(next);
      }
      return ends;
    }
    case Query::Kind::Disjunction:
      for (const Query& child : node.children) ends.merge(match_ends(child, steps, from));
      return ends;
    case Query::Kind::Optional:
      ends = match_ends(node.children[0], steps, from);
      // Skipping the child is always possible, so the start offset is an end even when the child
      // fails.
      ends.insert(from);
      return ends;
    case Query::Kind::Star: {
      // Zero repetitions end where they began. The frontier holds the ends from which one more
      // repetition has yet to be tried.
      ends = {from};
      std::vector<std::size_t> frontier{from};
      while (!frontier.empty()) {
        const std::size_t offset = frontier.back();
        frontier.pop_back();
        for (std::size_t end : match_ends(node.children[0], steps, offset)) {
          // Only ends seen for the first time go back on the frontier. That is what makes a star
          // over a child that can match nothing, such as (a?)*, terminate: the child returns its
          // own start offset, which is already in the set.
          if (ends.insert(end).second) frontier.push_back(end);
        }
      }
      return ends;
    }
    default:
      // A leaf consumes exactly one step, and at the end of the path there is none left to
      // consume.
      if (from < steps.size() && leaf_accepts(node, steps[from])) ends.insert(from + 1);
      return ends;
  }
}

bool reference_matches(const Query& tree, const Path& steps) {
  // The match has to use up the whole path. For the query a on the path a/a the only end is 1,
  // while the size is 2, so it does not match.
  return match_ends(tree, steps, 0).contains(steps.size());
}

// Every path of up to `depth` steps over a small set of keys and indices, including keys that
// no query names and the indices around interval bounds.
std::vector<Path> all_paths(std::size_t depth) {
  // Thirteen steps, so depth 3 gives 1 + 13 + 169 + 2197 = 2380 paths. A new step multiplies the
  // longest group, and each path is checked against every tree, so additions here cost time
  // quickly.
  const std::vector<PathStep> steps{std::string("a"), std::string("b"), std::string("c"),
                                    std::string("zz"), std::uint64_t{0}, std::uint64_t{1},
                                    std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{4},
                                    std::uint64_t{5}, std::uint64_t{8}, kMax - 1, kMax};
  std::vector<Path> paths{Path{}};
  // Holds just the paths of the current length. Extending those, and not everything in paths,
  // produces each path once.
  std::vector<Path> frontier{Path{}};
  for (std::size_t d = 0; d < depth; ++d) {
    std::vector<Path> longer;
    for (const Path& prefix : frontier) {
      for (const PathStep& step : steps) {
        Path extended = prefix;
        extended.push_back(step);
        longer.push_back(extended);
      }
    }
    paths.insert(paths.end(), longer.begin(), longer.end());
    frontier = std::move(longer);
  }
  return paths;
}

std::string describe(const Path& steps) {
  std::string text;
  for (const PathStep& step : steps) {
    text += '/';
    if (const auto* key = std::get_if<std::string>(&step)) {
      text += *key;
    } else {
      text += '#' + std::to_string(std::get<std::uint64_t>(step));
    }
  }
  // An empty path would otherwise print as nothing in a failure message.
  return text.empty() ? "(top)" : text;
}

// ---- The matching meaning, query by query ----------------------------------------------------

// A query, as text (nullptr for trees the parser never builds) and as the tree it parses
// into, with paths it must match and paths it must not.
struct MatchCase {
  const char* text;
  Query tree;
  std::vector<std::string_view> matching;
  std::vector<std::string_view> not_matching;
};

std::vector<MatchCase> match_cases() {
  std::vector<MatchCase> cases;
  // The non-matching paths cover the near misses: the top-level value, another key, one step too
  // many, an index in place of a key, and a longer key that begins with the same letter.
  cases.push_back({"a", Seq({F("a")}), {"a"}, {"", "b", "a/a", "#0", "aa"}});
  cases.push_back({"a?", Seq({Opt(F("a"))}), {"", "a"}, {"b", "a/a"}});
  cases.push_back({"a*", Seq({Star(F("a"))}), {"", "a", "a/a", "a/a/a"},
                   {"b", "a/b", "a/#0", "b/a"}});
  cases.push_back({"a.b|c", Or({Seq({F("a"), F("b")}), Seq({F("c")})}), {"a/b", "c"},
                   {"", "a", "b", "a/c", "c/b", "a/b/c"}});
  // The wildcard accepts any raw key bytes, including an escape sequence left as it stands. No
  // index counts as a key.
  cases.push_back({"*", Seq({AnyKey()}), {"a", "x", "caf\\u00e9"}, {"", "#0", "a/b"}});
  // The two long indices are kMax - 1 and kMax: the last one inside the half-open interval and the
  // first one outside it.
  cases.push_back({"[*]", Seq({AnyIndex()}), {"#0", "#7", "#18446744073709551614"},
                   {"", "a", "#0/#0", "#18446744073709551615"}});
  cases.push_back({"[1:3]", Seq({R(1, 3)}), {"#1", "#2"}, {"#0", "#3", "#4", "a"}});
  cases.push_back({"[5]", Seq({I(5)}), {"#5"}, {"#0", "#4", "#6", "#1000"}});
  cases.push_back({"[1:]", Seq({From(1)}), {"#1", "#2", "#1000"}, {"#0", "a"}});
  // A slice whose end lies before its start is a valid query that matches nothing, not a
  // construction error.
  cases.push_back({"[3:1]", Seq({R(3, 1)}), {}, {"", "#0", "#1", "#2", "#3", "a"}});
  cases.push_back({"(*|[*])*", Seq({Star(Or({Seq({AnyKey()}), Seq({AnyIndex()})}))}),
                   {"", "a", "#0", "a/#3/b", "#9/#9/zz"}, {}});
  cases.push_back({"**", Seq({Star(AnyKey())}), {"", "a", "a/b", "x/y/z"},
                   {"#0", "a/#0", "#0/a"}});
  // A name and its bracket form an inner sequence of their own, which mirrors the tree the parser
  // builds. The text and tree are compared through to_string in a later test, so the nesting here
  // should follow the parser.
  cases.push_back({"a[0]", Seq({Seq({F("a"), I(0)})}), {"a/#0"}, {"a", "a/#1", "#0", "a/#0/#0"}});
  cases.push_back({"a[1:]", Seq({Seq({F("a"), From(1)})}), {"a/#1", "a/#5"}, {"a/#0", "a"}});
  cases.push_back({"a.*", Seq({F("a"), AnyKey()}), {"a/x", "a/a"}, {"a/#0", "a"}});
  cases.push_back({"a[*]", Seq({Seq({F("a"), AnyIndex()})}), {"a/#0"}, {"a/x", "a"}});
  // The star applies to the bracket alone and not to a[0] as a whole, so the path a matches with
  // no index, while a/#0/a does not.
  cases.push_back({"a[0]*", Seq({Seq({F("a"), Star(I(0))})}), {"a", "a/#0", "a/#0/#0"},
                   {"", "a/#1", "a/#0/a", "a/a"}});
  // Keys are compared on their raw bytes: the escaped spelling of the same name differs.
  cases.push_back({"café", Seq({F("café")}), {"café"}, {"caf\\u00e9", "cafe"}});
  // A digit written without brackets is a key name, so it matches the key 0 and not the index 0.
  cases.push_back({"0", Seq({F("0")}), {"0"}, {"#0"}});
  cases.push_back({"[:2]", Seq({R(0, 2)}), {"#0", "#1"}, {"#2"}});
  cases.push_back({"[0:]", Seq({From(0)}), {"#0", "#18446744073709551614"},
                   {"#18446744073709551615"}});
  // Missing bounds: the parser always writes the start and never leaves out the end.
  cases.push_back({nullptr, Seq({R(std::nullopt, 2)}), {"#0", "#1"}, {"#2"}});
  cases.push_back({nullptr, Seq({R(3, std::nullopt)}), {"#3", "#1000"}, {"#2"}});
  return cases;
}

std::string label(const MatchCase& c) { return c.text ? c.text : to_string(c.tree); }

TEST(AutomatonMatching, EachQueryMatchesExactlyItsPaths) {
  for (const MatchCase& c : match_cases()) {
    const QueryAutomaton automaton = build(c.tree);
    for (std::string_view text : c.matching) {
      // Compared with exactly 1 because a query built alone owns bit 0. That holds for the trees
      // listed above; the root query on its own sets every bit and would fail here.
      EXPECT_EQ(match_mask(automaton, path(text)), 1u) << label(c) << " should match " << text;
    }
    for (std::string_view text : c.not_matching) {
      EXPECT_EQ(match_mask(automaton, path(text)), 0u) << label(c) << " should not match " << text;
    }
  }
}

// The automaton, whether built for one query or fused with all the others, agrees with the
// direct interpreter on every path of up to three steps.
std::vector<Query> tricky_trees() {
  std::vector<Query> trees;
  // The cases come first, so in the fused automaton they take the low bits and the trees added
  // below the ones after them.
  for (const MatchCase& c : match_cases()) trees.push_back(c.tree);
  trees.push_back(Seq({Star(Or({Seq({F("a")}), Seq({Opt(F("b"))})})), F("c")}));  // (a|b?)*.c
  trees.push_back(Seq({Star(F("a")), F("a")}));                                    // a*.a
  trees.push_back(Seq({Star(Seq({F("a"), F("b")}))}));                             // (a.b)*
  trees.push_back(Seq({Opt(F("a")), Opt(F("b"))}));                                // a?.b?
  trees.push_back(Or({Seq({AnyKey(), F("a")}), Seq({F("a"), AnyKey()})}));         // *.a|a.*
  trees.push_back(Seq({R(1, 3), From(2)}));                                        // [1:3].[2:]
  trees.push_back(Seq({Star(I(0))}));                                              // [0]*
  trees.push_back(Seq({Star(Or({Seq({F("a")}), Seq({I(1)})})), F("b")}));          // (a|[1])*.b
  trees.push_back(Seq({Star(AnyKey()), F("a")}));                                  // **.a
  trees.push_back(Or({Seq({R(1, 5)}), Seq({R(3, 8)}), Seq({I(2)})}));              // overlaps
  // This star and the next repeat something that can already match nothing, the shape in which a
  // careless closure would loop or list a follow position twice.
  trees.push_back(Seq({Star(Opt(F("a")))}));                                       // (a?)*
  trees.push_back(Seq({Star(Star(F("b")))}));                                      // (b*)*
  trees.push_back(Seq({Star(Seq({Opt(Or({Seq({F("a")}), Seq({F("b")})})), F("c")}))}));
  trees.push_back(Seq({Opt(Seq({F("a"), I(3)})), AnyIndex()}));                    // (a[3])?.[*]
  // From kMax - 1 there is exactly one index left to match, kMax - 1 itself. The range below
  // states the same interval with an explicit end.
  trees.push_back(Seq({From(kMax - 1)}));                                          // [MAX-1:]
  trees.push_back(Seq({R(kMax - 1, kMax)}));
  trees.push_back(Seq({F("b"), Opt(AnyIndex()), F("c")}));
  trees.push_back(Query::root());
  return trees;
}

TEST(AutomatonMatching, AgreesWithDirectInterpretation) {
  const std::vector<Query> trees = tricky_trees();
  // Each tree needs its own bit in a 64-bit mask, so a list that outgrows the limit has to be
  // split before it can be fused.
  ASSERT_LE(trees.size(), kMaxQueriesPerAutomaton);
  const QueryAutomaton fused = fuse(trees);
  std::vector<QueryAutomaton> singles;
  for (const Query& tree : trees) singles.push_back(build(tree));

  for (const Path& steps : all_paths(3)) {
    const std::uint64_t fused_mask = match_mask(fused, steps);
    for (std::size_t i = 0; i < trees.size(); ++i) {
      const bool expected = reference_matches(trees[i], steps);
      // Only bit i is looked at, since other trees may match the same path. Running both forms
      // against the interpreter separates a fault in fusing from one in the construction itself.
      ASSERT_EQ(((fused_mask >> i) & 1) != 0, expected)
          << "fused query " << i << " " << to_string(trees[i]) << " at " << describe(steps);
      // Tested against zero rather than 1 because the list contains the root query, whose
      // automaton sets all 64 bits when built alone.
      ASSERT_EQ(match_mask(singles[i], steps) != 0, expected)
          << "query " << to_string(trees[i]) << " at " << describe(steps);
    }
  }
}

// ---- Position sets ---------------------------------------------------------------------------

struct PositionCase {
  // Positions number the leaves from left to right, starting at 0. first and last hold the
  // positions that can begin or end a match, and follow[p] those that can come directly after p.
  const char* name;
  Query tree;
  bool nullable;
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> last;
  std::vector<std::vector<std::uint32_t>> follow;
};

TEST(PositionSets, NullableFirstLastFollow) {
  // In a.b*.c? the leaves a, b and c are positions 0, 1 and 2. The leaf a is required, so the tree
  // is not nullable and first is {0}. The other two can be skipped, so every position can be last,
  // and both a and b can be followed by b or c. Nothing follows c, hence the empty list.
  const std::vector<PositionCase> cases = {
      {"a.b*.c?", Seq({F("a"), Star(F("b")), Opt(F("c"))}), false, {0}, {0, 1, 2},
       {{1, 2}, {1, 2}, {}}},
      {"(a|b?)*.c", Seq({Star(Or({Seq({F("a")}), Seq({Opt(F("b"))})})), F("c")}), false,
       {0, 1, 2}, {2}, {{0, 1, 2}, {0, 1, 2}, {}}},
      {"a?.b?", Seq({Opt(F("a")), Opt(F("b"))}), true, {0, 1}, {0, 1}, {{1}, {}}},
      {"root", Query::root(), true, {}, {}, {}},
      {"(a.b)*", Seq({Star(Seq({F("a"), F("b")}))}), true, {0}, {1}, {{1}, {0}}},
      {"a|*", Or({Seq({F("a")}), Seq({AnyKey()})}), false, {0, 1}, {0, 1}, {{}, {}}},
  };
  for (const PositionCase& c : cases) {
    const auto sets = analyze_positions(c.tree);
    ASSERT_TRUE(sets.has_value()) << c.name;
    EXPECT_EQ(sets->nullable, c.nullable) << c.name;
    EXPECT_EQ(sets->first, c.first) << c.name;
    EXPECT_EQ(sets->last, c.last) << c.name;
    // Vectors are compared as they are, so the lists must be in ascending order and free of
    // duplicates, even where a star reaches the same position in two ways.
    EXPECT_EQ(sets->follow, c.follow) << c.name;
  }
}

TEST(PositionSets, PredicatesInLeafOrder) {
  const Query tree = Seq({F("x"), Opt(AnyKey()), Or({Seq({I(4)}), Seq({R(std::nullopt, 9)})}),
                          From(2), AnyIndex(), R(6, std::nullopt), I(kMax)});
  const auto sets = analyze_positions(tree);
  ASSERT_TRUE(sets.has_value());
  using K = Predicate::Kind;
  // Bracket steps become half-open intervals: index 4 is [4, 5) and a missing bound is filled with
  // 0 or kMax. Index kMax becomes the empty [kMax, kMax), because one past it would wrap to 0. An
  // open slice keeps its own kind and carries only its start.
  const std::vector<Predicate> expected = {
      {K::Name, "x", 0, 0},          {K::AnyKey, "", 0, 0},     {K::Interval, "", 4, 5},
      {K::Interval, "", 0, 9},       {K::From, "", 2, 0},       {K::Interval, "", 0, kMax},
      {K::Interval, "", 6, kMax},    {K::Interval, "", kMax, kMax},
  };
  EXPECT_EQ(sets->predicates, expected);
}

TEST(PositionAutomaton, EdgesAndAcceptingStates) {
  // a?.b : start -> a, b; a -> b; accepting only b.
  const auto nfa = build_position_automaton(Seq({Opt(F("a")), F("b")}));
  ASSERT_TRUE(nfa.has_value());
  // State 0 is the start and state p + 1 stands for position p, so a is state 1 and b is state 2.
  // The start reaches both because a can be skipped.
  EXPECT_EQ(nfa->successors, (std::vector<std::vector<std::uint32_t>>{{1, 2}, {2}, {}}));
  EXPECT_EQ(nfa->accepting, (std::vector<std::uint8_t>{0, 0, 1}));
  // Owner masks tell fused queries apart; a single query has none, and its accepting states are
  // marked by the flags alone.
  EXPECT_TRUE(nfa->owner_masks.empty());
}

// ---- Alphabet and state numbering ------------------------------------------------------------

TEST(AutomatonAlphabet, OtherKeyThenNamesThenElementaryIntervals) {
  // b[2:5] | a[3] | b.* | [7:7] | [9:] | c.b
  const QueryAutomaton automaton =
      fuse({Seq({Seq({F("b"), R(2, 5)})}), Seq({Seq({F("a"), I(3)})}), Seq({F("b"), AnyKey()}),
            Seq({R(7, 7)}), Seq({From(9)}), Seq({F("c"), F("b")})});
  using K = Symbol::Kind;
  // Names are numbered by first appearance: b, a, c. The bounds 2, 3, 4, 5 and 9 cut the indices
  // into pieces on which no query can change its answer. The slice [7:7] is empty and adds no cut
  // at 7, and nothing below 2 gets a symbol. The gap from 5 to 9 does get one, although no query
  // covers it.
  const std::vector<Symbol> expected = {
      {K::OtherKey, "", 0, 0},   {K::Name, "b", 0, 0},      {K::Name, "a", 0, 0},
      {K::Name, "c", 0, 0},      {K::Interval, "", 2, 3},   {K::Interval, "", 3, 4},
      {K::Interval, "", 4, 5},   {K::Interval, "", 5, 9},   {K::Interval, "", 9, kMax},
  };
  EXPECT_EQ(automaton.symbols(), expected);
  EXPECT_EQ(automaton.symbol_count(), expected.size());

  // Indices step through the interval that holds them, or nowhere outside every interval.
  EXPECT_EQ(automaton.step_index(0, 1), kNone);
  EXPECT_EQ(automaton.step_index(0, 5), kNone);    // [5, 9) leads nowhere from the start
  // From 9 upwards the open slice applies, up to but not including kMax.
  EXPECT_NE(automaton.step_index(0, 9), kNone);
  EXPECT_NE(automaton.step_index(0, kMax - 1), kNone);
  EXPECT_EQ(automaton.step_index(0, kMax), kNone);
}

TEST(AutomatonStates, NumberedInDiscoveryOrderWithDenseTable) {
  // a.b|c.d: the start discovers {a} and {c}; {a} is expanded before {c}, so {b} is state 3
  // and {d} state 4.
  const QueryAutomaton automaton = build(Or({Seq({F("a"), F("b")}), Seq({F("c"), F("d")})}));
  ASSERT_EQ(automaton.state_count(), 5u);
  ASSERT_EQ(automaton.symbol_count(), 5u);  // other, a, b, c, d
  // Rows are states and columns are symbols. Column 0 stands for keys the query does not name, and
  // it leads nowhere here because the query has no wildcard.
  const std::vector<std::vector<QueryAutomaton::State>> table = {
      {kNone, 1, kNone, 2, kNone},
      {kNone, kNone, 3, kNone, kNone},
      {kNone, kNone, kNone, kNone, 4},
      {kNone, kNone, kNone, kNone, kNone},
      {kNone, kNone, kNone, kNone, kNone},
  };
  for (std::uint32_t state = 0; state < 5; ++state) {
    for (std::uint32_t symbol = 0; symbol < 5; ++symbol) {
      EXPECT_EQ(automaton.transition(state, symbol), table[state][symbol])
          << "state " << state << " symbol " << symbol;
    }
  }
  // States 3 and 4 behave alike, as both accept and have no way on, yet they stay separate: states
  // are shared when their position sets are equal, not when their behaviour is.
  const std::vector<std::uint64_t> masks = {0, 0, 0, 1, 1};
  for (std::uint32_t state = 0; state < 5; ++state) {
    EXPECT_EQ(automaton.accept_mask(state), masks[state]) << state;
    EXPECT_EQ(automaton.is_accepting(state), masks[state] != 0) << state;
  }
  // The same steps by key text, to check that the lookup from name to symbol agrees with the
  // table: c is symbol 3 and leads to state 2, from where d leads to 4.
  EXPECT_EQ(automaton.step_key(0, "c"), 2u);
  EXPECT_EQ(automaton.step_key(2, "d"), 4u);
}

TEST(AutomatonStates, EqualSetsShareOneState) {
  // a*: every member a after the first reaches the set {a} again, so two states suffice.
  const QueryAutomaton automaton = build(Seq({Star(F("a"))}));
  // The start stays apart from the set {a} even though both accept and both step to the same
  // place.
  EXPECT_EQ(automaton.state_count(), 2u);
  EXPECT_EQ(automaton.step_key(0, "a"), 1u);
  EXPECT_EQ(automaton.step_key(1, "a"), 1u);
  EXPECT_EQ(automaton.step_key(1, "b"), kNone);
}

TEST(AutomatonSteps, OutOfRangeStatesYieldNothing) {
  const QueryAutomaton automaton = build(Seq({Star(Or({Seq({AnyKey()}), Seq({AnyIndex()})}))}));
  const std::uint32_t past_end = automaton.state_count();
  // The first number past the last state, and kNone itself. Since stepping from kNone gives kNone
  // again, a caller may keep stepping after a dead end without testing for it each time.
  for (QueryAutomaton::State state : {past_end, kNone}) {
    EXPECT_EQ(automaton.step_key(state, "a"), kNone);
    EXPECT_EQ(automaton.step_index(state, 0), kNone);
    EXPECT_FALSE(automaton.is_accepting(state));
    EXPECT_EQ(automaton.accept_mask(state), 0u);
    EXPECT_EQ(automaton.transition(state, 0), kNone);
  }
  // The symbol is checked against its own bound as well. Without that, a symbol one too large
  // could read into the next row of a dense table.
  EXPECT_EQ(automaton.transition(0, automaton.symbol_count()), kNone);
}

TEST(AutomatonSteps, WithoutBracketsNoIndexStepsAnywhere) {
  const QueryAutomaton automaton =
      fuse({Seq({F("a"), F("b")}), Seq({Star(AnyKey())}), Seq({F("c")})});
  for (const Symbol& symbol : automaton.symbols()) EXPECT_NE(symbol.kind, Symbol::Kind::Interval);
  for (std::uint32_t state = 0; state < automaton.state_count(); ++state) {
    // The ends of the index range are included because those are the values that meet the bounds
    // of an interval search, here one with no intervals to search.
    for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{1}, kMax - 1, kMax}) {
      EXPECT_EQ(automaton.step_index(state, index), kNone) << state << " " << index;
    }
  }
}

TEST(AutomatonSteps, EmptyNameMatchesTheEmptyKey) {
  const QueryAutomaton automaton = build(Seq({F("")}));
  // Built by hand because path("") stands for the top-level value, which the last line of the test
  // shows to be a different thing.
  EXPECT_EQ(match_mask(automaton, Path{std::string()}), 1u);
  EXPECT_EQ(match_mask(automaton, path("a")), 0u);
  EXPECT_EQ(match_mask(automaton, path("")), 0u);
}

TEST(AutomatonSteps, EmptySliceContributesNoInterval) {
  const QueryAutomaton automaton = build(Seq({R(3, 1)}));
  // What remains is the symbol for unnamed keys and the start state. The slice still counts as a
  // leaf, but no symbol can satisfy it, so no further state is discovered.
  EXPECT_EQ(automaton.symbol_count(), 1u);
  EXPECT_EQ(automaton.state_count(), 1u);
  EXPECT_FALSE(automaton.is_accepting(0));
}

// ---- Root query and fused chunks -------------------------------------------------------------

TEST(RootQuery, AloneMatchesOnlyTheTopLevelValueWithEveryBit) {
  const QueryAutomaton automaton = build(Query::root());
  EXPECT_EQ(automaton.state_count(), 1u);
  // Not even the symbol for unnamed keys exists, unlike for the empty slice above, so every step
  // has to fail without a table row to look at.
  EXPECT_EQ(automaton.symbol_count(), 0u);
  EXPECT_TRUE(automaton.is_accepting(0));
  // Alone, the root query accepts with all 64 bits set. When fused it sets only the bit of its own
  // place in the list, as the next test shows.
  EXPECT_EQ(automaton.accept_mask(0), kMax);
  EXPECT_EQ(automaton.step_key(0, "a"), kNone);
  EXPECT_EQ(automaton.step_key(0, ""), kNone);
  EXPECT_EQ(automaton.step_index(0, 0), kNone);
}

TEST(FusedChunk, RootQueryPutsItsBitInTheStartState) {
  const QueryAutomaton automaton = fuse({Seq({F("a")}), Query::root(), Seq({Opt(F("b"))})});
  // Two queries match the top-level value: the root query with bit 1 and b? with bit 2, because
  // the optional step may be skipped. The first query needs a key and leaves bit 0 clear.
  EXPECT_EQ(match_mask(automaton, path("")), 0b110u);
  EXPECT_EQ(match_mask(automaton, path("a")), 0b001u);
  EXPECT_EQ(match_mask(automaton, path("b")), 0b100u);
  EXPECT_EQ(match_mask(automaton, path("c")), 0u);
}

TEST(FusedChunk, RepeatedQuerySetsBothBits) {
  const QueryAutomaton automaton = fuse({Seq({F("a")}), Seq({F("b")}), Seq({F("a")})});
  EXPECT_EQ(match_mask(automaton, path("a")), 0b101u);
  EXPECT_EQ(match_mask(automaton, path("b")), 0b010u);
  for (std::uint32_t state = 0; state < automaton.state_count(); ++state) {
    const std::uint64_t mask = automaton.accept_mask(state);
    // Queries 0 and 2 are the same text, so bits 0 and 2 must agree in every state, not just in
    // those the paths above reach.
    EXPECT_EQ((mask & 1) != 0, (mask & 4) != 0) << state;
  }
}

// "k0", "k1", ...
std::string numbered_key(std::size_t i) {
  std::string key = "k";
  key += std::to_string(i);
  return key;
}

TEST(FusedChunk, SixtyFourQueriesUseEveryBit) {
  std::vector<Query> trees;
  for (std::size_t i = 0; i < 64; ++i) trees.push_back(Seq({F(numbered_key(i))}));
  const QueryAutomaton automaton = fuse(trees);
  for (std::size_t i = 0; i < 64; ++i) {
    // The one being shifted has to be 64 bits wide; a plain int could not reach bit 63, which the
    // last query uses.
    EXPECT_EQ(match_mask(automaton, path(numbered_key(i))), std::uint64_t{1} << i) << i;
  }
}

// ---- Internal errors -------------------------------------------------------------------------

const char* const kRegexMessage =
    "not implemented: regex query steps (/pattern/) are not implemented; the string parser "
    "rejects them before construction, so only a hand-built Query::Regex AST can reach here";

TEST(InternalErrors, RegexStepsAreRefusedWherever) {
  // The regex step stands alone, inside a sequence, and below an optional, a star and an
  // alternative, so the refusal must come up through each kind of parent.
  const std::vector<Query> trees = {
      Query::regex("x"),
      Seq({F("a"), Query::regex("b.*")}),
      Seq({Opt(Star(Or({Seq({F("a")}), Seq({Query::regex("y")})})))}),
  };
  for (const Query& tree : trees) {
    EXPECT_EQ(analyze_positions(tree).error().message, kRegexMessage) << to_string(tree);
    EXPECT_EQ(build_position_automaton(tree).error().message, kRegexMessage);
    EXPECT_EQ(build_automaton(tree).error().message, kRegexMessage);
    // Here the regex tree comes second, after a query that is fine by itself, and the error is
    // still the regex one.
    EXPECT_EQ(fuse_queries(std::vector<Query>{Seq({F("a")}), tree}).error().message, kRegexMessage);
  }
}

TEST(InternalErrors, TooManyQueriesForOneAutomatonOrDriver) {
  // One more than the limit of 64. All the copies are equal, which shows that repeated queries
  // count separately.
  const std::vector<Query> trees(65, Seq({F("a")}));
  EXPECT_EQ(fuse_queries(trees).error().message,
            "cannot fuse 65 queries into one automaton (limit 64); split them across several");
  EXPECT_EQ(too_many_queries_for_automaton(100).message,
            "cannot fuse 100 queries into one automaton (limit 64); split them across several");
  EXPECT_EQ(too_many_queries_for_driver(65).message,
            "cannot fuse 65 queries into one driver (limit 64)");
}

TEST(InternalErrors, OwnerMasksMustCoverEveryState) {
  const std::vector<std::uint64_t> masks = {0, 1};  // a.b has three states
  // The query has two leaves and so three states including the start. Masks are indexed by state,
  // so a list as long as the leaves is one entry short.
  EXPECT_EQ(build_automaton(Seq({F("a"), F("b")}), masks).error().message,
            "owner masks cover 2 states but the position automaton has 3");
}

// ---- Compiling query texts -------------------------------------------------------------------

std::vector<QueryAutomaton> compile(const std::vector<std::string>& texts) {
  // For tests that expect success. A failure prints the display text, which names the query at
  // fault; tests of failing texts call compile_queries directly.
  auto automata = compile_queries(texts);
  EXPECT_TRUE(automata.has_value()) << automata.error().display();
  return std::move(*automata);
}

TEST(CompileQueries, TextsMatchLikeTheirTreesAloneAndTogether) {
  std::vector<MatchCase> cases;
  std::vector<std::string> texts;
  for (MatchCase& c : match_cases()) {
    // Trees without a text cannot go through the parser. Skipping them before anything is stored
    // keeps cases and texts parallel, so i below is both the index of the case and the bit of its
    // query.
    if (c.text == nullptr) continue;
    texts.emplace_back(c.text);
    // The hand-built trees of the other tests are the ones the parser makes.
    const auto parsed = parse_query(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(to_string(*parsed), to_string(c.tree)) << c.text;
    cases.push_back(std::move(c));
  }
  const std::vector<QueryAutomaton> together = compile(texts);
  // All the texts have to fit into one chunk, because the checks below look only at together[0].
  // More than 64 texted cases would fail here first.
  ASSERT_EQ(together.size(), 1u);
  EXPECT_EQ(together[0].query_texts(), texts);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::vector<QueryAutomaton> alone = compile({texts[i]});
    ASSERT_EQ(alone.size(), 1u);
    for (std::string_view text : cases[i].matching) {
      EXPECT_EQ(match_mask(alone[0], path(text)), 1u) << texts[i] << " at " << text;
      // Other queries may match the same path, so only bit i is tested here, while the automaton
      // compiled alone must give exactly 1.
      EXPECT_NE(match_mask(together[0], path(text)) & (std::uint64_t{1} << i), 0u)
          << texts[i] << " fused, at " << text;
    }
    for (std::string_view text : cases[i].not_matching) {
      EXPECT_EQ(match_mask(alone[0], path(text)), 0u) << texts[i] << " at " << text;
      EXPECT_EQ(match_mask(together[0], path(text)) & (std::uint64_t{1} << i), 0u)
          << texts[i] << " fused, at " << text;
    }
  }
}

TEST(CompileQueries, ChunksOfSixtyFour) {
  struct ChunkCase {
    std::size_t query_count;
    std::vector<std::size_t> chunk_sizes;
  };
  // The counts lie on both sides of each chunk boundary. No queries give no automaton at all, and
  // 129 gives two full chunks and one holding a single query.
  const std::vector<ChunkCase> cases = {
      {0, {}}, {1, {1}}, {63, {63}}, {64, {64}}, {65, {64, 1}}, {128, {64, 64}}, {129, {64, 64, 1}},
  };
  for (const ChunkCase& c : cases) {
    std::vector<std::string> texts;
    for (std::size_t k = 0; k < c.query_count; ++k) texts.push_back(numbered_key(k));
    const std::vector<QueryAutomaton> automata = compile(texts);
    ASSERT_EQ(automata.size(), c.chunk_sizes.size()) << c.query_count;
    // Query k of the run is query k mod 64 of chunk k div 64, and only that one.
    for (std::size_t k = 0; k < c.query_count; ++k) {
      const std::size_t chunk = k / kMaxQueriesPerAutomaton;
      EXPECT_EQ(automata[chunk].query_texts().size(), c.chunk_sizes[chunk]);
      EXPECT_EQ(automata[chunk].query_texts()[k % kMaxQueriesPerAutomaton], texts[k]);
      for (std::size_t other = 0; other < automata.size(); ++other) {
        // Query 64 of a run of 65 is query 0 of chunk 1, so its key must give mask 1 there and 0
        // in chunk 0.
        const std::uint64_t expected =
            other == chunk ? std::uint64_t{1} << (k % kMaxQueriesPerAutomaton) : 0;
        EXPECT_EQ(match_mask(automata[other], path(texts[k])), expected) << k << " in " << other;
      }
    }
  }
}

// Every distinct member name of a real document, in order of first appearance: the raw bytes
// between the quotes of each string that is followed by a colon.
std::vector<std::string> member_names_of(const std::string& file_path) {
  // A file that cannot be opened yields an empty text and no names; the caller's check on the
  // number of names then fails.
  std::ifstream in(file_path, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '"') continue;
    // The search for the closing quote jumps two bytes at a backslash, so an escaped quote inside
    // a string does not end it.
    std::size_t close = i + 1;
    while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
    std::size_t after = close + 1;
    while (after < text.size() && std::isspace(static_cast<unsigned char>(text[after]))) ++after;
    std::string name = text.substr(i + 1, close - i - 1);
    // String values are followed by a comma or a closing bracket, so the colon is what marks a
    // member name.
    const bool is_key = after < text.size() && text[after] == ':';
    if (is_key && seen.insert(name).second) names.push_back(name);
    // Continues from the closing quote, which the loop increment then steps over. Otherwise that
    // quote would be taken as the start of the next string.
    i = close;
  }
  return names;
}

TEST(CompileQueries, EveryMemberNameOfARealDocumentFindsItsOwnQuery) {
  const std::vector<std::string> names =
      member_names_of(JOLVAN_DATA_DIR "/corpus/citm_catalog.json");
  ASSERT_GT(names.size(), 2 * kMaxQueriesPerAutomaton);  // several chunks, the last one partial
  std::vector<std::string> texts;
  // Quoted so that any character with a meaning in the query syntax is read as part of the name.
  for (const std::string& name : names) texts.push_back('"' + name + '"');
  const std::vector<QueryAutomaton> automata = compile(texts);
  // Division rounded up: 130 names, for example, give (130 + 63) / 64 = 3 chunks.
  const std::size_t chunk_count =
      (names.size() + kMaxQueriesPerAutomaton - 1) / kMaxQueriesPerAutomaton;
  ASSERT_EQ(automata.size(), chunk_count);

  for (std::size_t k = 0; k < names.size(); ++k) {
    for (std::size_t chunk = 0; chunk < automata.size(); ++chunk) {
      const std::uint64_t expected = chunk == k / kMaxQueriesPerAutomaton
                                         ? std::uint64_t{1} << (k % kMaxQueriesPerAutomaton)
                                         : 0;
      // The path is built from the name directly, since path() would split a name at a slash and
      // read a leading # as an index. Every chunk is asked, so a name found by a neighbour's query
      // would show up too.
      ASSERT_EQ(match_mask(automata[chunk], Path{names[k]}), expected) << names[k] << " " << chunk;
    }
  }
  const QueryAutomaton any_member = compile({"*"})[0];
  for (const std::string& name : names) EXPECT_EQ(match_mask(any_member, Path{name}), 1u) << name;
}

TEST(CompileQueries, RootQueryAloneAndFused) {
  // A text that is empty or holds only white space compiles to the root query.
  for (const char* root : {"", "   ", "\n"}) {
    const std::vector<QueryAutomaton> alone = compile({root});
    EXPECT_EQ(alone[0].state_count(), 1u);
    EXPECT_EQ(alone[0].symbol_count(), 0u);
    EXPECT_EQ(match_mask(alone[0], path("")), kMax);
    EXPECT_EQ(match_mask(alone[0], path("a")), 0u);
  }
  // In the middle of a list the root query gets just its own bit, 1, and the queries around it
  // keep bits 0 and 2.
  const std::vector<QueryAutomaton> fused = compile({"a", "", "a"});
  EXPECT_EQ(match_mask(fused[0], path("")), 0b010u);
  EXPECT_EQ(match_mask(fused[0], path("a")), 0b101u);
}

TEST(CompileQueries, ParseFailureNamesTheQuery) {
  struct FailureCase {
    std::vector<std::string> texts;
    std::string failing_text;
    std::string display;
  };
  const std::string a_dot_dot_b =
      "failed to compile query \"a..b\": Unexpected token:  --> 1:3\n"
      "  |\n"
      "1 | a..b\n"
      "  |   ^---\n"
      "  |\n"
      "  = expected step";
  // The two bad texts both fall into the second chunk, at places 66 and 68. The error has to name
  // the earlier one.
  std::vector<std::string> seventy;
  for (std::size_t k = 0; k < 70; ++k) seventy.push_back(numbered_key(k));
  seventy[66] = "a..b";
  seventy[68] = "[-1]";
  // When several texts fail, the first in list order is reported, as the second case shows with
  // its oversized index at the end. The index equal to kMax is refused because kMax serves as the
  // open end of intervals.
  const std::vector<FailureCase> cases = {
      {{"a..b"}, "a..b", a_dot_dot_b},
      {{"x", "y", "a..b", "[99999999999999999999]"}, "a..b", a_dot_dot_b},
      {seventy, "a..b", a_dot_dot_b},
      {{"ok", "[18446744073709551615]"},
       "[18446744073709551615]",
       "failed to compile query \"[18446744073709551615]\": "
       "array index 18446744073709551615 is too large to address"},
      // The text is shown in quoted form, as is the decoded name inside the parser's message.
      {{"\"a\\nb\""},
       "\"a\\nb\"",
       "failed to compile query \"\\\"a\\\\nb\\\"\": field name \"a\\nb\" contains a double "
       "quote, backslash, or control character; such a key is matched against its raw (escaped) "
       "bytes in the document and can never be found by name \u2014 match it structurally instead "
       "(a `*` wildcard, or kvitems on the enclosing object)"},
  };
  for (const FailureCase& c : cases) {
    const auto compiled = compile_queries(c.texts);
    ASSERT_FALSE(compiled.has_value()) << c.failing_text;
    // Faults in a query text carry that text and are not internal.
    EXPECT_FALSE(compiled.error().is_internal());
    EXPECT_EQ(compiled.error().query_text, c.failing_text);
    EXPECT_EQ(compiled.error().display(), c.display);
  }
}

TEST(CompileQueries, InternalErrorDisplaysItsMessage) {
  // With its first field left at the default, the error counts as internal and displays the bare
  // message, without the words that introduce a failing query.
  const CompileError error{{}, too_many_queries_for_driver(65)};
  EXPECT_TRUE(error.is_internal());
  EXPECT_EQ(error.display(), "cannot fuse 65 queries into one driver (limit 64)");
}

}  // namespace
}  // namespace jolvan

namespace jolvan {
namespace {

// ---- Size: long queries compile in linear space, explosive ones fail with a clear error ------

std::string alternation_of_names(std::size_t count) {
  std::string text = "(";
  // The bar goes before every name but the first, so a count of 3 gives (k0|k1|k2).
  for (std::size_t i = 0; i < count; ++i) text += (i == 0 ? "k" : "|k") + std::to_string(i);
  return text + ")";
}

// `(*|[*])*.x` followed by `count` times `.*`: the automaton has to remember where each of the
// last count + 1 keys was an x, which doubles its states with every step.
std::string explosive_query(std::size_t steps) {
  // Two steps, for example, give (*|[*])*.x.*.* and match any path whose third step from the end
  // is the key x and whose last two steps are keys.
  std::string text = "(*|[*])*.x";
  for (std::size_t i = 0; i < steps; ++i) text += ".*";
  return text;
}

TEST(AutomatonSize, HundredThousandAlternativeNamesCompile) {
  const std::vector<QueryAutomaton> automata = compile({alternation_of_names(100'000)});
  ASSERT_EQ(automata.size(), 1u);
  const QueryAutomaton& automaton = automata[0];
  // One state for each name plus the start. The names all lead to accepting states without exits,
  // but their position sets differ and so they are not merged.
  EXPECT_EQ(automaton.state_count(), 100'001u);
  for (const char* key : {"k0", "k1", "k4711", "k99999"}) {
    EXPECT_EQ(match_mask(automaton, Path{std::string(key)}), 1u) << key;
  }
  // Near misses: the bare prefix, the first number past the list, a different letter case and the
  // empty key.
  for (const char* key : {"k", "k100000", "K1", ""}) {
    EXPECT_EQ(match_mask(automaton, Path{std::string(key)}), 0u) << key;
  }
  EXPECT_EQ(match_mask(automaton, path("k1/k2")), 0u);
  EXPECT_EQ(match_mask(automaton, path("#0")), 0u);
}

TEST(AutomatonSize, HundredThousandStepSequenceCompiles) {
  std::string text = "a";
  // The first a is already in the text, so this loop adds 99,999 more.
  for (int i = 1; i < 100'000; ++i) text += ".a";
  const std::vector<QueryAutomaton> automata = compile({text});
  ASSERT_EQ(automata.size(), 1u);
  const QueryAutomaton& automaton = automata[0];
  EXPECT_EQ(automaton.state_count(), 100'001u);
  QueryAutomaton::State state = QueryAutomaton::kStartState;
  for (int i = 0; i < 100'000; ++i) {
    // Walking the whole chain shows that only the last state accepts; a path one step short must
    // not match.
    EXPECT_FALSE(automaton.is_accepting(state));
    state = automaton.step_key(state, "a");
    ASSERT_NE(state, kNone) << i;
    EXPECT_EQ(automaton.step_key(state, "b"), kNone);
  }
  EXPECT_TRUE(automaton.is_accepting(state));
  EXPECT_EQ(automaton.step_key(state, "a"), kNone);
}

TEST(AutomatonSize, ManyIndexAlternativesStepByInterval) {
  std::string text = "[0]";
  // The listed indices are the multiples of 3 from 0 to 1999 * 3 = 5997.
  for (int i = 1; i < 2'000; ++i) text += "|[" + std::to_string(i * 3) + "]";
  const std::vector<QueryAutomaton> automata = compile({text, "[*].a|[5:]"});
  ASSERT_EQ(automata.size(), 1u);
  for (std::uint64_t index : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 5'997u, 5'998u, 6'000u}) {
    // 6000 is a multiple of 3 but lies just past the last listed one, so the upper bound is
    // needed. Index 6 shows both bits together, giving 3, while 4 is in neither query and gives 0.
    const std::uint64_t listed = index % 3 == 0 && index < 6'000 ? 1 : 0;
    const std::uint64_t from_five = index >= 5 ? 2 : 0;
    EXPECT_EQ(match_mask(automata[0], Path{index}), listed | from_five) << index;
  }
  EXPECT_EQ(match_mask(automata[0], Path{std::uint64_t{7}, std::string("a")}), 2u);
  EXPECT_EQ(match_mask(automata[0], Path{std::uint64_t{7}, std::string("b")}), 0u);
  // Index 3 is listed in the first query, but that query ends there, so after the key a only the
  // second one matches, through [*].a.
  EXPECT_EQ(match_mask(automata[0], Path{std::uint64_t{3}, std::string("a")}), 2u);
}

TEST(AutomatonSize, ExplosiveQueryFailsWithTheQueryAndTheLimit) {
  // The automaton has to tell apart which of the last 25 keys were x, which takes at least 2^25 =
  // 33,554,432 states, far above the limit of 1,000,000.
  const std::string text = explosive_query(24);
  const auto compiled = compile_queries(std::vector<std::string>{text});
  ASSERT_FALSE(compiled.has_value());
  const CompileError& error = compiled.error();
  // Reaching the limit counts as a fault of the query. It is neither an internal error nor an
  // allocation that failed, so callers can tell the three apart.
  EXPECT_FALSE(error.is_internal());
  EXPECT_FALSE(error.is_out_of_memory());
  EXPECT_EQ(error.query_text, text);
  EXPECT_EQ(error.display(),
            "failed to compile query \"" + text +
                "\": its automaton would need more than 1000000 states or 33554432 table "
                "entries (the compilation limit); simplify the query");

  // Below the limit the same shape still compiles, and means what it says.
  const std::vector<QueryAutomaton> small = compile({explosive_query(3)});
  // The starred prefix may match nothing, so x can be the first key. In the second path the step
  // after x is an index, which .* does not accept.
  EXPECT_EQ(match_mask(small[0], path("x/a/b/c")), 1u);
  EXPECT_EQ(match_mask(small[0], path("q/x/#0/b/c")), 0u);
  EXPECT_EQ(match_mask(small[0], path("q/x/a/b/c")), 1u);
}

TEST(AutomatonSize, TheQueryTooLargeOnItsOwnIsNamedInItsChunk) {
  // The explosive text sits between two small ones. The three share one chunk, yet the error must
  // name the one that is too large and not the first in the list.
  const std::string text = explosive_query(30);
  const auto compiled = compile_queries(std::vector<std::string>{"a.b", text, "c"});
  ASSERT_FALSE(compiled.has_value());
  EXPECT_EQ(compiled.error().query_text, text);
  EXPECT_TRUE(compiled.error().display().starts_with("failed to compile query \"(*|[*])*.x.*"));
}

TEST(AutomatonSize, QuadraticFollowListsFailWithinTheBudget) {
  // Every name may follow every name: ten thousand squared follow entries.
  const auto compiled =
      compile_queries(std::vector<std::string>{alternation_of_names(10'000) + "*"});
  // The star allows 10,000 * 10,000 = 100,000,000 follow entries. Without the star such an
  // alternation has empty follow lists, which is why ten times as many names compile in the
  // earlier test.
  ASSERT_FALSE(compiled.has_value());
  // Only the end of the message is compared, as its beginning repeats the whole query of 10,000
  // names.
  EXPECT_TRUE(compiled.error().display().ends_with("(the compilation limit); simplify the query"));
}

}  // namespace
}  // namespace jolvan
