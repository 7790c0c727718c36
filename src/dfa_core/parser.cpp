/*
 * Turns query text into a Query by trimming it, matching the grammar and building the tree from
 * the parse nodes, and words the errors of those stages for display.
 */
#include "dfa_core/parser.h"

#include <utility>

#include "dfa_core/parser_build.h"
#include "dfa_core/parser_grammar.h"
#include "dfa_core/parser_report.h"
#include "dfa_core/parser_text.h"
#include "text/quoted.h"

namespace jolvan {

std::string QueryParseError::display() const {
  switch (kind) {
    case Kind::UnexpectedToken: return "Unexpected token: " + payload;
    case Kind::UnexpectedEnd: return "Unexpected end of input";
    case Kind::UnmatchableFieldName:
      return "field name " + quoted(payload) +
             " contains a double quote, backslash, or control character; such a key is matched "
             "against its raw (escaped) bytes in the document and can never be found by name "
             "\u2014 match it structurally instead (a `*` wildcard, or kvitems on the enclosing "
             "object)";
    case Kind::UnpairedSurrogate:
      return "quoted field " + quoted(payload) +
             " contains an unpaired \\uXXXX surrogate escape; it names no code point and can "
             "never match a document key";
    // The payload keeps the digits as text because the number may not fit in 64 bits.
    case Kind::IndexTooLarge: return "array index " + payload + " is too large to address";
  }
  // Reached only when kind holds a value outside the enumerators.
  return "unknown query parse error";
}

std::expected<Query, QueryParseError> parse_query(std::string_view text) {
  const std::string_view trimmed = trim_white_space(text);
  // Blank text selects the root here because the grammar needs at least one step.
  if (trimmed.empty()) return Query::root();
  auto matched = match_query_grammar(trimmed);
  if (!matched) {
    // The report gets the trimmed text, so its columns do not count leading blanks.
    return std::unexpected(QueryParseError{QueryParseError::Kind::UnexpectedToken,
                                           grammar_report(trimmed, matched.error())});
  }
  return build_query(*matched);
}

}  // namespace jolvan
