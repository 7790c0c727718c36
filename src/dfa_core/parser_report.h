// The six-line syntax-error report: where in the query text the grammar stopped matching,
// and which rules it expected there.
#pragma once

#include <string>
#include <string_view>

#include "dfa_core/peg_state.h"

namespace jolvan {

// `text` is the (trimmed) text the grammar ran on. Lines are joined by "\n", with none at
// the end; line and column are 1-based, columns counted in characters.
std::string grammar_report(std::string_view text, const GrammarFailure& failure);

// The last line's message: "expected ...", "unexpected ...", both, or "unknown parsing error".
std::string failure_message(const GrammarFailure& failure);

}  // namespace jolvan
