/*
 * Gives each grammar rule the name shown to users, both in the expected and unexpected lists of
 * syntax reports and in the builder's messages about a misplaced node.
 */
#include "dfa_core/parser_rules.h"

namespace jolvan {

// The views point at string literals, so they stay valid for the whole run. Changing a name
// changes the error text.
std::string_view rule_name(QueryRule rule) {
  switch (rule) {
    case QueryRule::Eoi: return "EOI";
    case QueryRule::Whitespace: return "WHITESPACE";
    case QueryRule::Reserved: return "reserved";
    case QueryRule::Query: return "query";
    case QueryRule::Disjunction: return "disjunction";
    case QueryRule::Group: return "group";
    case QueryRule::Sequence: return "sequence";
    case QueryRule::Step: return "step";
    case QueryRule::Modifier: return "modifier";
    case QueryRule::Atom: return "atom";
    case QueryRule::Field: return "field";
    case QueryRule::Index: return "index";
    case QueryRule::Range: return "range";
    case QueryRule::RangeStart: return "range_start";
    case QueryRule::RangeEnd: return "range_end";
    case QueryRule::ArrayWildcard: return "array_wildcard";
    case QueryRule::FieldWildcard: return "field_wildcard";
    case QueryRule::Regex: return "regex";
    case QueryRule::UnquotedField: return "unquoted_field";
    case QueryRule::QuotedField: return "quoted_field";
    case QueryRule::StringInner: return "string_inner";
    case QueryRule::Char: return "char";
    case QueryRule::RegexChar: return "regex_char";
    case QueryRule::Number: return "number";
  }
  // Reached only for a value outside the enumerators; a new rule needs its own case, or reports
  // would show it as a question mark.
  return "?";
}

}  // namespace jolvan
