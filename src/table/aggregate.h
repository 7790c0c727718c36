// One aggregate of a group-by: its running state in every group, how a row's cell updates it,
// and the typed output column it becomes once the source has ended.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "run/run_error.h"
#include "table/column_data.h"
#include "table/group_by_spec.h"
#include "values/value.h"

namespace jolvan {

class Aggregate {
 public:
  virtual ~Aggregate() = default;

  // A fresh state for the group just created (groups are numbered in creation order).
  virtual void add_group() = 0;

  // Folds one row of `group`: `cell` is the row's value of the aggregate's path (null when the
  // path matched nothing, and always null for count). The caller may lose the cell's content.
  // A value the op cannot take is a Shape error.
  virtual std::expected<void, RunError> fold(std::size_t group, Value* cell) = 0;

  // One row per group, in creation order.
  virtual std::expected<ColumnData, RunError> finish() = 0;
};

std::unique_ptr<Aggregate> make_aggregate(const AggregateSpec& spec);

}  // namespace jolvan
