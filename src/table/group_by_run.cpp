#include "table/group_by_run.h"

#include <utility>

#include <fmt/format.h>

#include "table/column_typing.h"
#include "table/table_error.h"

namespace jolvan {

GroupByRun::GroupByRun(const GroupBySpec& spec, std::unique_ptr<TableRun> table)
    : table_(std::move(table)), groups_(spec.keys.size()), max_groups_(spec.max_groups) {
  for (const ColumnSpec& key : spec.keys) key_names_.push_back(key.name);
  std::size_t next_column = spec.keys.size();
  for (const AggregateSpec& aggregate : spec.aggregates) {
    aggregate_names_.push_back(aggregate.name);
    aggregates_.push_back(make_aggregate(aggregate));
    aggregate_columns_.push_back(aggregate.path ? std::optional(next_column++) : std::nullopt);
  }
}

std::expected<std::unique_ptr<GroupByRun>, RunError> GroupByRun::start(
    const GroupBySpec& spec, std::unique_ptr<SourceReader> reader, TableRunOptions options) {
  if (spec.keys.empty()) {
    return std::unexpected(table_error(RunError::Kind::InvalidInput,
                                       "group_by needs at least one key column (by=)"));
  }
  options.batch_rows = kGroupByBatchRows;
  auto table = TableRun::start(group_by_table_spec(spec), std::move(reader), options);
  if (!table) return std::unexpected(std::move(table.error()));
  return std::unique_ptr<GroupByRun>(new GroupByRun(spec, std::move(*table)));
}

std::expected<std::optional<ExtractedTable>, RunError> GroupByRun::run() {
  while (true) {
    auto stepped = table_->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    if (*stepped == TableRun::StepEnd::SourceEnded) break;
    if (*stepped == TableRun::StepEnd::Paused) return std::nullopt;
    auto batch = table_->take_batch();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (auto folded = fold_batch(*batch); !folded) return std::unexpected(std::move(folded.error()));
  }
  auto finished = finish();
  if (!finished) return std::unexpected(std::move(finished.error()));
  return std::optional(std::move(*finished));
}

std::expected<void, RunError> GroupByRun::fold_batch(std::vector<BatchColumn>& batch) {
  const std::size_t key_count = key_names_.size();
  std::vector<Value*> keys(key_count);
  const std::uint64_t rows = batch.empty() ? 0 : batch.front().rows();
  for (std::uint64_t row = 0; row < rows; ++row) {
    for (std::size_t k = 0; k < key_count; ++k) keys[k] = batch[k].at(row);
    const GroupTable::Found found = groups_.find_or_add(keys);
    if (found.created) {
      if (max_groups_ && groups_.size() > *max_groups_) {
        return std::unexpected(table_error(
            RunError::Kind::Shape,
            fmt::format("group_by exceeded max_groups={} distinct groups; raise max_groups= if "
                        "this cardinality is intended (memory is proportional to the number of "
                        "groups)",
                        *max_groups_)));
      }
      for (auto& aggregate : aggregates_) aggregate->add_group();
    }
    for (std::size_t a = 0; a < aggregates_.size(); ++a) {
      Value* cell = aggregate_columns_[a] ? batch[*aggregate_columns_[a]].at(row) : nullptr;
      if (auto folded = aggregates_[a]->fold(found.group, cell); !folded) return folded;
    }
  }
  return {};
}

std::expected<ExtractedTable, RunError> GroupByRun::finish() {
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
