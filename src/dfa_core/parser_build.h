// Builds the query tree from the parse nodes of a successful match of the query grammar.
#pragma once

#include <expected>

#include "dfa_core/parser.h"
#include "dfa_core/peg_state.h"
#include "dfa_core/query.h"

namespace jolvan {

// `query_node` is the node of rule `query`. Fails on field names no key can match, oversized
// indices and slice bounds, regex steps, and nodes of a rule the builder does not expect
// where it finds them (which the grammar never produces).
std::expected<Query, QueryParseError> build_query(const ParseNode& query_node);

}  // namespace jolvan
