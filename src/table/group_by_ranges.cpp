#include "table/group_by_ranges.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/failure_error.h"
#include "table/batch_column.h"
#include "table/group_by_run.h"
#include "table/group_fold.h"
#include "table/row_capture.h"
#include "table/row_store.h"
#include "table/table_engine.h"
#include "table/table_error.h"
#include "table/rows_part.h"

namespace jolvan {
namespace {

// What every part of one run is built from.
struct GroupByPlan {
  const GroupBySpec& spec;
  TableSpec table;
  TableQueries queries;
  std::vector<std::string> column_names;
  const KernelDescriptor* kernel;
  bool between_root_array_elements;  // the cuts fall between a top-level array's elements
};

// Rows a part gathers before it folds them: about one serial buffer's worth of events, enough
// to spread the cost of taking a batch.
constexpr std::uint64_t kPartBatchRows = 512;

// One range's rows, folded batch by batch into groups of the range's own. A Shape error (or a
// batch too large to address) is only noted: the serial run decides what it means.
class GroupPart final : public RowsPart {
 public:
  explicit GroupPart(const GroupByPlan& plan)
      : RowsPart(plan.table.columns.size()), plan_(plan), groups_(plan.spec) {
    groups_.keep_numbers_for_merge();
  }


  // Rows are folded on the thread that scanned them, after every buffer, so that the calling
  // thread only merges the groups. The batches are smaller than the serial run's, which changes
  // nothing: any error sends the run to the serial answer anyway.
  void after_buffer() override {
    if (store_.rows >= kPartBatchRows || store_.too_many_cells) fold_rows();
  }

  // Folds every completed row.
  void fold_rows() {
    if (store_.too_many_cells) troubled_ = true;
    if (troubled_) {
      for (RowStoreColumn& column : store_.columns) column.drop_completed_rows();
      store_.rows = 0;
      return;
    }
    auto batch = take_batch_columns(store_, plan_.column_names, store_.rows, plan_.table.on_multi);
    troubled_ = !batch || !groups_.fold_batch(*batch);
  }

  bool troubled() const { return troubled_; }
  GroupFold& groups() { return groups_; }

 private:
  const GroupByPlan& plan_;
  GroupFold groups_;
  bool troubled_ = false;
};

GroupPart& group_part(RangePart& part) { return static_cast<GroupPart&>(part); }

class GroupByRanges final : public RangeClient {
 public:
  explicit GroupByRanges(const GroupByPlan& plan) : plan_(plan), merged_(plan.spec) {}

  std::unique_ptr<RangePart> build_part(std::uint64_t start) const override {
    auto part = std::make_unique<GroupPart>(plan_);
    if (!part->build_engine(plan_.queries, plan_.kernel, start,
                             plan_.between_root_array_elements)) {
      return nullptr;
    }
    return part;
  }

  bool fold(std::unique_ptr<RangePart> tail, std::uint64_t, RangeRunControl&) override {
    if (!take_in(group_part(*tail))) {
      serial_ = true;
      return true;
    }
    return false;
  }

  // The error is the serial one unless a row before it could have ended the serial run first.
  void fail(RangePart& tail, SourceFailure failure) override {
    if (std::holds_alternative<OutOfMemory>(failure)) {
      out_of_memory_ = true;
      return;
    }
    if (!take_in(group_part(tail))) {
      serial_ = true;
      return;
    }
    end_.answer = std::unexpected(run_error_of(failure));
  }

  void finish(RangePart& tail) override {
    if (!take_in(group_part(tail))) {
      serial_ = true;
      return;
    }
    end_.answer = merged_.finish();
  }

  bool out_of_memory() const { return out_of_memory_; }
  TableRangesEnd take_end() { return std::move(end_); }

 private:
  // Folds the part's last rows and its groups into the merged ones; false when a Shape error
  // or the group limit came up on the way.
  bool take_in(GroupPart& part) {
    part.fold_rows();
    return !part.troubled() && merged_.merge_later(part.groups()).has_value();
  }

  const GroupByPlan& plan_;
  GroupFold merged_;
  TableRangesEnd end_;
  bool serial_ = false;
  bool out_of_memory_ = false;
};

}  // namespace

std::expected<TableRangesEnd, MultiSourceFailure> group_by_in_ranges(
    const GroupBySpec& spec, RangeSource& source, const KernelDescriptor* kernel, Host& host,
    const RangedRunOptions& options) {
  TableRangesEnd end;
  if (spec.keys.empty()) {
    end.answer = std::unexpected(table_error(RunError::Kind::InvalidInput,
                                             "group_by needs at least one key column (by=)"));
    return end;
  }
  TableSpec table = group_by_table_spec(spec);
  auto queries = TableQueries::compile(table);
  if (!queries) {
    end.answer = std::unexpected(std::move(queries.error()));
    return end;
  }
  std::vector<std::string> names;
  for (const ColumnSpec& column : table.columns) names.push_back(column.name);
  // Only queries blind to where an element stands in the array let it be cut between elements;
  // the serial run answers otherwise.
  if (options.cuts_between_root_array_elements && !queries->split_between_root_array_elements()) {
    return end;
  }
  const GroupByPlan plan{spec,   std::move(table), std::move(*queries), std::move(names),
                         kernel, options.cuts_between_root_array_elements};
  GroupByRanges client(plan);
  if (auto run = run_range_parts(source, client, host, options); !run) {
    return std::unexpected(std::move(run.error()));
  }
  if (client.out_of_memory()) return std::unexpected(OutOfMemory{});
  return client.take_end();
}

}  // namespace jolvan
