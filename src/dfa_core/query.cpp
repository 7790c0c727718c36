/*
 * Builds the nodes of a query tree and renders them as text. The factories start from a default
 * Query, set its kind and fill only the fields that kind uses, so unused fields keep their
 * defaults and equal queries compare equal. Rendering is recursive: to_string writes a leaf itself
 * and passes a node with children to children_text, which calls to_string again for each child.
 */
#include "dfa_core/query.h"

#include <utility>

namespace jolvan {

Query Query::field(std::string name) {
  Query q;
  q.kind = Kind::Field;
  q.text = std::move(name);
  return q;
}

Query Query::index_step(std::uint64_t n) {
  Query q;
  q.kind = Kind::Index;
  q.index = n;
  return q;
}

Query Query::range(std::optional<std::uint64_t> start, std::optional<std::uint64_t> end) {
  Query q;
  q.kind = Kind::Range;
  q.start = start;
  q.end = end;
  return q;
}

// Shares the index field with index_step, so only the kind tells a range from 3 apart from element
// 3.
Query Query::range_from(std::uint64_t start) {
  Query q;
  q.kind = Kind::RangeFrom;
  q.index = start;
  return q;
}

Query Query::field_wildcard() {
  Query q;
  q.kind = Kind::FieldWildcard;
  return q;
}

Query Query::array_wildcard() {
  Query q;
  q.kind = Kind::ArrayWildcard;
  return q;
}

Query Query::regex(std::string pattern) {
  Query q;
  q.kind = Kind::Regex;
  q.text = std::move(pattern);
  return q;
}

static Query with_children(Query::Kind kind, std::vector<Query> children) {
  Query q;
  q.kind = kind;
  q.children = std::move(children);
  return q;
}

// The child is moved into a vector first, because a braced initializer list would copy its whole
// subtree.
Query Query::optional(Query child) {
  std::vector<Query> children;
  children.push_back(std::move(child));
  return with_children(Kind::Optional, std::move(children));
}

Query Query::star(Query child) {
  std::vector<Query> children;
  children.push_back(std::move(child));
  return with_children(Kind::Star, std::move(children));
}

Query Query::disjunction(std::vector<Query> alternatives) {
  return with_children(Kind::Disjunction, std::move(alternatives));
}

Query Query::sequence(std::vector<Query> steps) {
  return with_children(Kind::Sequence, std::move(steps));
}

// An underscore keeps a missing bound distinct from an explicit 0: no start and an end of 5 render
// as _..5.
static std::string bound_text(const std::optional<std::uint64_t>& bound) {
  return bound ? std::to_string(*bound) : std::string("_");
}

// A node without children still gets its parentheses, so the root query renders as Sequence().
static std::string children_text(const char* name, const Query& query) {
  std::string out = name;
  out += '(';
  for (std::size_t i = 0; i < query.children.size(); ++i) {
    if (i > 0) out += ", ";
    out += to_string(query.children[i]);
  }
  out += ')';
  return out;
}

std::string to_string(const Query& query) {
  using Kind = Query::Kind;
  switch (query.kind) {
    case Kind::Field: return "Field " + query.text;
    case Kind::Index: return "Index " + std::to_string(query.index);
    case Kind::Range: return "Range " + bound_text(query.start) + ".." + bound_text(query.end);
    case Kind::RangeFrom: return "RangeFrom " + std::to_string(query.index);
    case Kind::FieldWildcard: return "FieldWildcard";
    case Kind::ArrayWildcard: return "ArrayWildcard";
    case Kind::Regex: return "Regex " + query.text;
    case Kind::Optional: return children_text("Optional", query);
    case Kind::Star: return children_text("Star", query);
    case Kind::Disjunction: return children_text("Disjunction", query);
    case Kind::Sequence: return children_text("Sequence", query);
  }
  // Reached only if kind holds a value outside its enumerators, since each of them returns above.
  return "?";
}

}  // namespace jolvan
