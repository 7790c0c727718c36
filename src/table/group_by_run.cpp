/*
 * Drives a table run batch by batch and folds each batch into the groups, then builds the result
 * once the source has ended. The table run and the groups are both members, so a paused run keeps
 * its place and its partial aggregates for the next call.
 */
#include "table/group_by_run.h"

#include <utility>

#include "table/table_error.h"

namespace jolvan {

GroupByRun::GroupByRun(const GroupBySpec& spec, std::unique_ptr<TableRun> table)
    : table_(std::move(table)), groups_(spec) {}

std::expected<std::unique_ptr<GroupByRun>, RunError> GroupByRun::start(
    const GroupBySpec& spec, std::unique_ptr<SourceReader> reader, TableRunOptions options) {
  if (spec.keys.empty()) {
    return std::unexpected(table_error(RunError::Kind::InvalidInput,
                                       "group_by needs at least one key column (by=)"));
  }
  // Replaces whatever batch size the caller set.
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
    // Returns before take_batch, so no batch is taken or folded on a pause; the empty optional
    // tells it apart from an error and from a finished table.
    if (*stepped == TableRun::StepEnd::Paused) return std::nullopt;
    auto batch = table_->take_batch();
    if (!batch) return std::unexpected(std::move(batch.error()));
    if (auto folded = groups_.fold_batch(*batch); !folded) {
      return std::unexpected(std::move(folded.error()));
    }
  }
  auto finished = groups_.finish();
  if (!finished) return std::unexpected(std::move(finished.error()));
  return std::optional(std::move(*finished));
}

}  // namespace jolvan
