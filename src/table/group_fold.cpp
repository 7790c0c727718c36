/*
 * Turns batches of rows into a table with one row per distinct key tuple. A row's key cells go to
 * the group table, which answers with a group index, and each aggregate then folds its own cell
 * into its state at that index, so table and aggregates must gain groups in step. A later piece of
 * the input merges through the same lookup, with its stored tuples as keys. finish comes last,
 * because it moves the keys out.
 */
#include "table/group_fold.h"

#include <utility>

#include <fmt/format.h>

#include "table/column_typing.h"
#include "table/table_error.h"

namespace jolvan {

GroupFold::GroupFold(const GroupBySpec& spec)
    : groups_(spec.keys.size()), max_groups_(spec.max_groups) {
  for (const ColumnSpec& key : spec.keys) key_names_.push_back(key.name);
  std::size_t next_column = spec.keys.size();
  for (const AggregateSpec& aggregate : spec.aggregates) {
    aggregate_names_.push_back(aggregate.name);
    aggregates_.push_back(make_aggregate(aggregate));
    // Only an aggregate with a path takes up a batch column, numbered on from the keys: with two
    // keys, a pathless count and then a sum with a path, the count gets none and the sum gets
    // column 2.
    aggregate_columns_.push_back(aggregate.path ? std::optional(next_column++) : std::nullopt);
  }
}

void GroupFold::keep_numbers_for_merge() {
  for (auto& aggregate : aggregates_) aggregate->keep_numbers_for_merge();
}

std::expected<void, RunError> GroupFold::add_group() {
  // The new group is already in the table, so with max_groups 3 the fourth group makes the size 4
  // and fails. The aggregates then have no state for it, so folding cannot continue after this
  // error.
  if (max_groups_ && groups_.size() > *max_groups_) {
    return std::unexpected(table_error(
        RunError::Kind::Shape,
        fmt::format("group_by exceeded max_groups={} distinct groups; raise max_groups= if "
                    "this cardinality is intended (memory is proportional to the number of "
                    "groups)",
                    *max_groups_)));
  }
  for (auto& aggregate : aggregates_) aggregate->add_group();
  return {};
}

std::expected<void, RunError> GroupFold::fold_batch(std::vector<BatchColumn>& batch) {
  const std::size_t key_count = key_names_.size();
  keys_.resize(key_count);
  const std::uint64_t rows = batch.empty() ? 0 : batch.front().rows();
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (std::size_t k = 0; k < key_count; ++k) keys_[k] = batch[k].cell(row);
    const GroupTable::Found found = groups_.find_or_add(keys_);
    if (found.created) {
      if (auto added = add_group(); !added) return added;
    }
    for (std::size_t a = 0; a < aggregates_.size(); ++a) {
      const BatchCell cell =
          aggregate_columns_[a] ? batch[*aggregate_columns_[a]].cell(row) : BatchCell{};
      if (auto folded = aggregates_[a]->fold(found.group, cell); !folded) return folded;
    }
  }
  return {};
}

std::expected<void, RunError> GroupFold::merge_later(GroupFold& later) {
  keys_.resize(key_names_.size());
  for (std::size_t later_group = 0; later_group < later.groups_.size(); ++later_group) {
    const std::span<Value> tuple = later.groups_.keys_of(later_group);
    for (std::size_t k = 0; k < keys_.size(); ++k) {
      // Borrows the later fold's value by pointer; the table copies it only when the tuple is new
      // here.
      keys_[k] = BatchCell{};
      keys_[k].kind = BatchCell::Kind::Held;
      keys_[k].value = &tuple[k];
    }
    const GroupTable::Found found = groups_.find_or_add(keys_);
    if (found.created) {
      if (auto added = add_group(); !added) return added;
    }
    for (std::size_t a = 0; a < aggregates_.size(); ++a) {
      aggregates_[a]->merge_group(found.group, *later.aggregates_[a], later_group);
    }
  }
  return {};
}

std::expected<ExtractedTable, RunError> GroupFold::finish() {
  ExtractedTable table;
  table.rows = groups_.size();
  for (std::size_t k = 0; k < key_names_.size(); ++k) {
    std::vector<Value> keys = groups_.take_key_column(k);
    RowCellList cells;
    cells.reserve(keys.size());
    for (Value& key : keys) cells.emplace_back(std::move(key));
    table.names.push_back(key_names_[k]);
    table.columns.push_back(infer_column(std::move(cells)));
  }
  for (std::size_t a = 0; a < aggregates_.size(); ++a) {
    auto column = aggregates_[a]->finish();
    if (!column) return std::unexpected(std::move(column.error()));
    table.names.push_back(aggregate_names_[a]);
    table.columns.push_back(std::move(*column));
  }
  return table;
}

}  // namespace jolvan
