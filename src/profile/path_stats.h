// What the structural profile counts at one path: the values seen there, their JSON types, and
// the hashes of the distinct scalar texts up to a cap.
#pragma once

#include <array>
#include <cstdint>

#include "profile/distinct_set.h"

namespace jolvan {

struct PathStats {
  // Values seen at the path, containers and scalars alike.
  std::uint64_t count = 0;
  // Indexed by JSON type code: 0 null, 1 boolean, 2 number, 3 string, 4 array, 5 object.
  std::array<std::uint64_t, 6> type_counts{};
  // 64-bit hashes of the raw scalar texts seen; given back once it grows past the cap.
  DistinctSet distinct;
  // Set when the distinct set passed the cap; it is never rebuilt afterwards.
  bool overflowed = false;
};

}  // namespace jolvan
