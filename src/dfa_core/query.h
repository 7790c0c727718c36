// The query tree: what one path text parses into, and what the automaton builder compiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace jolvan {

// A tagged union kept as one plain record: `kind` says which fields are meaningful.
struct Query {
  enum class Kind : std::uint8_t {
    Field,          // text: the decoded member name (UTF-8)
    Index,          // index: n
    Range,          // start/end: the half-open interval [start, end); a missing start is 0,
                    // a missing end is unbounded
    RangeFrom,      // index: the start
    FieldWildcard,  // `*` as a step
    ArrayWildcard,  // `[*]` and `[:]`
    Regex,          // text: the pattern; never produced by the parser
    Optional,       // children: exactly one
    Star,           // children: exactly one
    Disjunction,    // children: two or more alternatives, in order
    Sequence,       // children: the steps, in order; empty means the root query
  };

  Kind kind = Kind::Sequence;
  std::string text;
  std::uint64_t index = 0;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  std::vector<Query> children;

  bool operator==(const Query&) const = default;

  static Query field(std::string name);
  static Query index_step(std::uint64_t n);
  static Query range(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end);
  static Query range_from(std::uint64_t start);
  static Query field_wildcard();
  static Query array_wildcard();
  static Query regex(std::string pattern);
  static Query optional(Query child);
  static Query star(Query child);
  static Query disjunction(std::vector<Query> alternatives);
  static Query sequence(std::vector<Query> steps);
  static Query root() { return sequence({}); }

  bool is_root() const { return kind == Kind::Sequence && children.empty(); }
};

// A compact, unambiguous rendering for tests and diagnostics, for example
// "Sequence(Field a, Index 0)" or "Disjunction(Sequence(Field a), Sequence(Field b))".
std::string to_string(const Query& query);

}  // namespace jolvan
