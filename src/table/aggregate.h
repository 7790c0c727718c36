// One aggregate of a group-by: its running state in every group, how a row's cell updates it,
// how the states of a later piece of the input fold in, and the typed output column it becomes
// once the source has ended.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "run/run_error.h"
#include "table/batch_column.h"
#include "table/column_data.h"
#include "table/group_by_spec.h"
#include "values/value.h"

namespace jolvan {

class Aggregate {
 public:
  virtual ~Aggregate() = default;

  // A fresh state for the group just created (groups are numbered in creation order).
  virtual void add_group() = 0;

  // Folds one row of `group`: `cell` is the row's cell of the aggregate's path (Missing when
  // the path matched nothing, and always for count). A held value may be moved out of it. A
  // value the op cannot take is a Shape error.
  virtual std::expected<void, RunError> fold(std::size_t group, const BatchCell& cell) = 0;

  // Keeps what merge_group needs to stay exact: the doubles a group adds up, in their order
  // (doubles do not add associatively). Call it before the first fold.
  virtual void keep_numbers_for_merge() {}

  // Folds the state of `later_group` in `later` (the same aggregate over rows that came after
  // every row folded here) into `group`, as folding those rows here would have; `later` keeps
  // an unspecified state.
  virtual void merge_group(std::size_t group, Aggregate& later, std::size_t later_group) = 0;

  // One row per group, in creation order.
  virtual std::expected<ColumnData, RunError> finish() = 0;
};

std::unique_ptr<Aggregate> make_aggregate(const AggregateSpec& spec);

}  // namespace jolvan
