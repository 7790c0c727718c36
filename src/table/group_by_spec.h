// A validated group-by request: the rows path, the key columns, the aggregates with their ops
// and paths, the multi-match policy and the group limit; the checks of the aggregate texts and
// output names, and the table spec whose run feeds the groups.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "table/column_typing.h"
#include "table/table_spec.h"

namespace jolvan {

enum class AggregateOp : std::uint8_t {
  Count = 0,
  Sum = 1,
  Min = 2,
  Max = 3,
  Mean = 4,
  CountUnique = 5,
  First = 6,
  Last = 7,
};

// "count", "sum", "min", "max", "mean" (or "avg"), "count_unique", "first", "last".
std::optional<AggregateOp> parse_aggregate_op(std::string_view text);

// The op's own name ("mean" for avg).
std::string_view aggregate_op_name(AggregateOp op);

struct AggregateSpec {
  std::string name;
  AggregateOp op = AggregateOp::Count;
  std::optional<std::string> path;  // every op but count has one
};

constexpr std::uint64_t kDefaultMaxGroups = 1'000'000;

struct GroupBySpec {
  std::string rows;
  std::vector<ColumnSpec> keys;  // (output name, path), in output order
  std::vector<AggregateSpec> aggregates;
  OnMulti on_multi = OnMulti::Error;
  std::optional<std::uint64_t> max_groups = kDefaultMaxGroups;  // nothing: no limit
};

// The refusal of an aggregate given as anything but an op text or a 1- or 2-tuple of texts.
std::string aggregate_form_refusal(std::string_view name);

// The aggregate `name` from its op text and optional path; the refusal (a ValueError text) of
// an unknown op, a path given to count, or another op without one, checked in that order.
std::expected<AggregateSpec, std::string> make_aggregate_spec(std::string name,
                                                              std::string_view op,
                                                              std::optional<std::string> path);

// At least one aggregate, and no output name used twice across the keys and the aggregates;
// the refusal (a ValueError text) otherwise.
std::expected<void, std::string> check_output_names(const GroupBySpec& spec);

// The extraction that feeds the groups: the keys, then the aggregates that have a path, as
// columns of the rows path; no limit, no declarations.
TableSpec group_by_table_spec(const GroupBySpec& spec);

}  // namespace jolvan
