// What building one automaton may cost, so that no query text can exhaust time or memory, and
// the error a build reports when it cannot finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace jolvan {

// At most this many automaton states...
inline constexpr std::size_t kMaxAutomatonStates = 1'000'000;
// ... and this many units of work and table space: edges between positions, members of the
// automaton's state sets, successors visited while building, and transition slots. Each unit
// is a few bytes of memory at most, so a build stays within a few hundred megabytes.
inline constexpr std::size_t kMaxAutomatonEntries = std::size_t{1} << 25;

// Why an automaton could not be built.
struct BuildError {
  enum class Kind : std::uint8_t {
    Internal,     // a broken invariant (see InternalError)
    TooLarge,     // the automaton would outgrow the limits above
    OutOfMemory,  // an allocation failed
  };
  Kind kind = Kind::Internal;
  std::string message;

  bool operator==(const BuildError&) const = default;
};

// "the automaton of this query would need more than 1000000 states or 33554432 table entries
// (the compilation limit); simplify the query"
BuildError automaton_too_large();
BuildError build_out_of_memory();

// Counts what a build spends against kMaxAutomatonEntries.
class BuildBudget {
 public:
  // False once the total spent exceeds the limit (and from then on).
  bool spend(std::size_t units) {
    spent_ += units;
    return spent_ <= kMaxAutomatonEntries;
  }
  bool exceeded() const { return spent_ > kMaxAutomatonEntries; }

 private:
  std::size_t spent_ = 0;
};

}  // namespace jolvan
