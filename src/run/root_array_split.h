// Whether the queries of a run let one big top-level array be scanned in ranges cut between
// its elements, each range after the first starting inside the array: the elements must all
// look alike to the queries, since a range does not know how many elements came before it.
#pragma once

#include <memory>
#include <span>

#include "dfa_core/dfa.h"

namespace jolvan {

// No query matches the array itself (its capture would span every range), each automaton sends
// every element to one state whatever its index (so a query of some indices only is refused),
// and some query looks inside the elements (otherwise the serial scan skips the array whole).
bool splits_between_root_array_elements(
    std::span<const std::shared_ptr<const QueryAutomaton>> automata);

}  // namespace jolvan
