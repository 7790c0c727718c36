// The groups of a group-by and every aggregate's state in each: rows fold in batch by batch,
// the groups of a later piece of the input fold in after those of the pieces before it, and
// the table of one row per group comes out once the source has ended.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "run/run_error.h"
#include "table/aggregate.h"
#include "table/batch_column.h"
#include "table/group_by_spec.h"
#include "table/group_table.h"
#include "table/table_run.h"

namespace jolvan {

class GroupFold {
 public:
  explicit GroupFold(const GroupBySpec& spec);

  // Aggregates keep what merge_later needs to stay exact. Call it before the first fold.
  void keep_numbers_for_merge();

  // Folds the rows of a batch (the key columns, then the aggregates' columns) in order. Fails
  // with the Shape errors of the aggregates and of the group limit.
  std::expected<void, RunError> fold_batch(std::vector<BatchColumn>& batch);

  // Folds in `later`, a fold of rows that came after every row folded here, as folding those
  // rows here would have: its groups in their creation order. Fails with the group limit's
  // Shape error. `later` is left in an unspecified state.
  std::expected<void, RunError> merge_later(GroupFold& later);

  std::size_t group_count() const { return groups_.size(); }

  // The keys then the aggregates, one row per group in creation order. Fails with the Shape
  // errors of the sums.
  std::expected<ExtractedTable, RunError> finish();

 private:
  // A group was just created: the limit is checked and the aggregates get a state for it.
  std::expected<void, RunError> add_group();

  GroupTable groups_;
  std::vector<std::string> key_names_;
  std::vector<std::string> aggregate_names_;
  std::vector<std::unique_ptr<Aggregate>> aggregates_;
  // The batch column of each aggregate; none for count.
  std::vector<std::optional<std::size_t>> aggregate_columns_;
  std::optional<std::uint64_t> max_groups_;
  // The key cells of the row being folded, reused from row to row.
  std::vector<BatchCell> keys_;
};

}  // namespace jolvan
