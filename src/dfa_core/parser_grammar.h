// The path-query grammar, written rule by rule on the PEG executor.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>

#include "dfa_core/peg_state.h"

namespace jolvan {

// Groups nested deeper than this are refused: parsing and every later walk of the query tree
// recurse once per group, and an unbounded depth would let one query text exhaust the stack.
inline constexpr std::size_t kMaxGroupDepth = 128;

// Matches `text` (already trimmed) against rule `query`; on success returns the `query` node,
// whose children are the `disjunction` node and the `EOI` node.
std::expected<ParseNode, GrammarFailure> match_query_grammar(std::string_view text);

}  // namespace jolvan
