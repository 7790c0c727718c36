#include "dfa_core/parser_build.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dfa_core/parser_field.h"

namespace jolvan {
namespace {

using R = QueryRule;
using Built = std::expected<Query, QueryParseError>;

constexpr std::string_view kRegexRefusal =
    "Regex patterns (/pattern/) are not yet supported. Use field wildcards (*) or quoted field "
    "names (\"field\") instead.";

std::unexpected<QueryParseError> unexpected_token(std::string text) {
  return std::unexpected(QueryParseError{QueryParseError::Kind::UnexpectedToken, std::move(text)});
}

// The builder's internal checks name the rule they found in place of the one they expected.
std::unexpected<QueryParseError> wrong_rule(std::string_view message, const ParseNode* found) {
  return unexpected_token(std::string(message) +
                          std::string(found ? rule_name(found->rule) : "nothing"));
}

const ParseNode* first_child(const ParseNode& node) {
  return node.children.empty() ? nullptr : &node.children.front();
}

// Unsigned decimal digits to a 64-bit value; nothing when they do not fit.
std::optional<std::uint64_t> parse_unsigned(std::string_view digits) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return value;
}

// index: "[" number "]". The largest 64-bit value is refused too: the automaton works with
// the interval [n, n + 1), whose end must be representable.
Built build_index(const ParseNode& node) {
  if (node.rule != R::Index) return wrong_rule("Expected index rule, got ", &node);
  const ParseNode* number = first_child(node);
  if (number == nullptr) return wrong_rule("Expected index rule, got ", nullptr);
  const auto n = parse_unsigned(number->text);
  if (!n || *n == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(
        QueryParseError{QueryParseError::Kind::IndexTooLarge, std::string(number->text)});
  }
  return Query::index_step(*n);
}

// range: "[" range_start? ":" range_end? "]"; each bound node's text is its digits.
Built build_range(const ParseNode& node) {
  if (node.rule != R::Range) return wrong_rule("Expected range rule, got ", &node);
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> end;
  for (const ParseNode& bound : node.children) {
    const auto value = parse_unsigned(bound.text);
    if (!value) return unexpected_token(std::string(bound.text));
    (bound.rule == R::RangeStart ? start : end) = value;
  }
  if (start && end) return Query::range(start, end);
  if (end) return Query::range(0, end);
  if (start) return Query::range_from(*start);
  return Query::array_wildcard();
}

bool is_bracket(R rule) { return rule == R::Index || rule == R::Range || rule == R::ArrayWildcard; }

Built build_bracket(const ParseNode& node) {
  if (node.rule == R::Index) return build_index(node);
  if (node.rule == R::Range) return build_range(node);
  return Query::array_wildcard();
}

Built build_disjunction(const ParseNode& node);

Built build_regex(std::string_view text) {
  if (text.size() >= 2 && text.front() == '/' && text.back() == '/') {
    return unexpected_token(std::string(kRegexRefusal));
  }
  return unexpected_token(std::string(text));
}

// The first part of a step: a group, a field, a bracket, `*`, or a (refused) regex.
Built build_step_start(const ParseNode& node) {
  switch (node.rule) {
    case R::Group: {
      const ParseNode* inner = first_child(node);
      if (inner == nullptr) return wrong_rule("Expected disjunction rule, got ", nullptr);
      return build_disjunction(*inner);
    }
    case R::Field: {
      auto name = field_name(node.text);
      if (!name) return std::unexpected(std::move(name.error()));
      return Query::field(std::move(*name));
    }
    case R::Index:
    case R::Range:
    case R::ArrayWildcard: return build_bracket(node);
    case R::FieldWildcard: return Query::field_wildcard();
    case R::Regex: return build_regex(node.text);
    default: return wrong_rule("Unexpected start of step: ", &node);
  }
}

// `?` and `*` wrap the last part of the step only: `a[0]*` repeats `[0]`, not `a[0]`.
std::expected<void, QueryParseError> apply_modifier(const ParseNode& node,
                                                    std::vector<Query>& parts) {
  if (parts.empty()) return unexpected_token("No query to apply modifier to");
  if (node.text != "?" && node.text != "*") {
    return unexpected_token("Unknown modifier: " + std::string(node.text));
  }
  Query last = std::move(parts.back());
  parts.back() = node.text == "?" ? Query::optional(std::move(last)) : Query::star(std::move(last));
  return {};
}

// step: a first part, its bracket suffixes, then an optional modifier. One part is returned
// as itself, several as a Sequence.
Built build_step(const ParseNode& node) {
  if (node.rule != R::Step) return wrong_rule("Expected step rule, got ", &node);
  if (node.children.empty()) return wrong_rule("Unexpected start of step: ", nullptr);
  std::vector<Query> parts;
  for (const ParseNode& child : node.children) {
    if (child.rule == R::Modifier) {
      if (auto applied = apply_modifier(child, parts); !applied) {
        return std::unexpected(std::move(applied.error()));
      }
      continue;
    }
    if (!parts.empty() && !is_bracket(child.rule)) {
      return wrong_rule("Expected modifier, got ", &child);
    }
    Built part = parts.empty() ? build_step_start(child) : build_bracket(child);
    if (!part) return part;
    parts.push_back(std::move(*part));
  }
  if (parts.size() == 1) return std::move(parts.front());
  return Query::sequence(std::move(parts));
}

// sequence: its steps, in order; always a Sequence, even of one step.
Built build_sequence(const ParseNode& node) {
  if (node.rule != R::Sequence) return wrong_rule("Expected sequence rule, got ", &node);
  std::vector<Query> steps;
  for (const ParseNode& child : node.children) {
    Built step = build_step(child);
    if (!step) return step;
    steps.push_back(std::move(*step));
  }
  return Query::sequence(std::move(steps));
}

// disjunction: one sequence stands for itself; several become a Disjunction, in order.
Built build_disjunction(const ParseNode& node) {
  if (node.rule != R::Disjunction) return wrong_rule("Expected disjunction rule, got ", &node);
  if (node.children.empty()) return wrong_rule("Expected sequence rule, got ", nullptr);
  std::vector<Query> alternatives;
  for (const ParseNode& child : node.children) {
    Built alternative = build_sequence(child);
    if (!alternative) return alternative;
    alternatives.push_back(std::move(*alternative));
  }
  if (alternatives.size() == 1) return std::move(alternatives.front());
  return Query::disjunction(std::move(alternatives));
}

}  // namespace

Built build_query(const ParseNode& query_node) {
  const ParseNode* disjunction = first_child(query_node);
  if (disjunction == nullptr) return wrong_rule("Expected disjunction rule, got ", nullptr);
  return build_disjunction(*disjunction);
}

}  // namespace jolvan
