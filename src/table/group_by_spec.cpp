/*
 * Checks the parts of a group-by request and derives the table extraction that feeds it.
 * make_aggregate_spec turns one aggregate's texts into a spec whose path is present exactly when
 * the op needs one, and group_by_table_spec relies on that to decide which aggregates get a
 * column. Refusals come back as plain message texts, leaving the caller to choose the error type.
 */
#include "table/group_by_spec.h"

#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "text/quoted.h"

namespace jolvan {

std::optional<AggregateOp> parse_aggregate_op(std::string_view text) {
  if (text == "count") return AggregateOp::Count;
  if (text == "sum") return AggregateOp::Sum;
  if (text == "min") return AggregateOp::Min;
  if (text == "max") return AggregateOp::Max;
  // Both spellings give one op, so aggregate_op_name later answers "mean" for an aggregate
  // requested as "avg".
  if (text == "mean" || text == "avg") return AggregateOp::Mean;
  if (text == "count_unique") return AggregateOp::CountUnique;
  if (text == "first") return AggregateOp::First;
  if (text == "last") return AggregateOp::Last;
  return std::nullopt;
}

std::string_view aggregate_op_name(AggregateOp op) {
  switch (op) {
    case AggregateOp::Count: return "count";
    case AggregateOp::Sum: return "sum";
    case AggregateOp::Min: return "min";
    case AggregateOp::Max: return "max";
    case AggregateOp::Mean: return "mean";
    case AggregateOp::CountUnique: return "count_unique";
    case AggregateOp::First: return "first";
    case AggregateOp::Last: return "last";
  }
  return "count";
}

std::string aggregate_form_refusal(std::string_view name) {
  return fmt::format("agg {} must be \"count\" or an (op, path) tuple", quoted(name));
}

std::expected<AggregateSpec, std::string> make_aggregate_spec(std::string name,
                                                              std::string_view op_text,
                                                              std::optional<std::string> path) {
  const std::optional<AggregateOp> op = parse_aggregate_op(op_text);
  if (!op) {
    return std::unexpected(fmt::format(
        "unknown aggregate {} for {}; expected \"count\", \"sum\", \"min\", \"max\", \"mean\", "
        "\"count_unique\", \"first\", or \"last\"",
        quoted(op_text), quoted(name)));
  }
  // From here on an aggregate without a path is a count, and the other way round.
  if (*op == AggregateOp::Count && path) {
    return std::unexpected(
        fmt::format("aggregate {}: \"count\" counts rows and takes no path", quoted(name)));
  }
  if (*op != AggregateOp::Count && !path) {
    return std::unexpected(fmt::format("aggregate {} ({}) needs a path: ({}, \"some.path\")",
                                       quoted(name), op_text, quoted(op_text)));
  }
  return AggregateSpec{std::move(name), *op, std::move(path)};
}

std::expected<void, std::string> check_output_names(const GroupBySpec& spec) {
  if (spec.aggregates.empty()) return std::unexpected("agg= must name at least one aggregate");
  // The views point into the names held by spec, which outlives the set, so no name is copied.
  absl::flat_hash_set<std::string_view> seen;
  const auto duplicate = [&](std::string_view name) -> std::expected<void, std::string> {
    // insert reports false in second when the name is already there. Keys and aggregates share one
    // set, so a key and an aggregate both called "total" clash too.
    if (seen.insert(name).second) return {};
    return std::unexpected(fmt::format(
        "output column {} appears more than once across by= and agg=", quoted(name)));
  };
  for (const ColumnSpec& key : spec.keys) {
    if (auto checked = duplicate(key.name); !checked) return checked;
  }
  for (const AggregateSpec& aggregate : spec.aggregates) {
    if (auto checked = duplicate(aggregate.name); !checked) return checked;
  }
  return {};
}

TableSpec group_by_table_spec(const GroupBySpec& spec) {
  TableSpec table;
  table.rows = spec.rows;
  table.columns = spec.keys;
  for (const AggregateSpec& aggregate : spec.aggregates) {
    // Count gets no column, so column positions and aggregate positions can differ: one key with
    // the aggregates count and sum gives two columns, the key at 0 and the sum at 1. Code that
    // matches columns to aggregates has to skip those without a path.
    if (aggregate.path) table.columns.push_back({aggregate.name, *aggregate.path});
  }
  table.on_multi = spec.on_multi;
  return table;
}

}  // namespace jolvan
