// The named rules of the path-query grammar. Their order is the declaration order of the
// grammar, which is also the order in which syntax-error reports list rule names.
#pragma once

#include <cstdint>
#include <string_view>

namespace jolvan {

enum class QueryRule : std::uint8_t {
  Eoi,  // the end of the input; listed first in error reports
  Whitespace,
  Reserved,
  Query,
  Disjunction,
  Group,
  Sequence,
  Step,
  Modifier,
  Atom,
  Field,
  Index,
  Range,
  RangeStart,
  RangeEnd,
  ArrayWildcard,
  FieldWildcard,
  Regex,
  UnquotedField,
  QuotedField,
  StringInner,
  Char,
  RegexChar,
  Number,
};

// The rule's name as written in the grammar and shown in error reports ("EOI", "step", ...).
std::string_view rule_name(QueryRule rule);

}  // namespace jolvan
