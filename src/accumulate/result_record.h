// The per-query fold of a query's accumulators, which the Python results read back.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "values/value.h"

namespace jolvan {

// Every optional field is empty when its accumulator did not run for the query.
struct ResultRecord {
  std::optional<std::uint64_t> count;
  std::optional<double> min;
  std::optional<double> max;
  std::optional<double> sum;
  std::optional<double> mean;
  std::optional<double> product;
  std::uint64_t agg_skipped = 0;
  std::optional<std::uint64_t> values_count;
  std::optional<std::uint64_t> values_unique_count;
  std::optional<std::uint64_t> count_unique;
  std::optional<std::uint64_t> stopped_at;
  // The distinct values with the largest count (ties included); empty when nothing matched.
  std::optional<std::vector<std::pair<Value, std::uint64_t>>> mode;
  // Every distinct value with its occurrences, in the map's iteration order.
  std::optional<std::vector<std::pair<Value, std::uint64_t>>> value_counts;
  // Bit t set when JSON type code t was seen.
  std::optional<std::uint8_t> types;
  std::optional<bool> exists;
};

}  // namespace jolvan
