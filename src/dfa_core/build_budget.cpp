/*
 * Makes the two errors for a build that hits its limits or runs out of memory.
 */
#include "dfa_core/build_budget.h"

#include <fmt/format.h>

namespace jolvan {

// "its" refers to the query text that CompileError::display() puts before this message.
BuildError automaton_too_large() {
  return BuildError{BuildError::Kind::TooLarge,
                    fmt::format("its automaton would need more than {} states or {} table "
                                "entries (the compilation limit); simplify the query",
                                kMaxAutomatonStates, kMaxAutomatonEntries)};
}

// CompileError::display() returns this message as is, naming no query.
BuildError build_out_of_memory() {
  return BuildError{BuildError::Kind::OutOfMemory, "out of memory while building its automaton"};
}

}  // namespace jolvan
