#include "table/table_ranges.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/failure_error.h"
#include "table/row_capture.h"
#include "table/row_store.h"
#include "table/table_engine.h"
#include "table/rows_part.h"

namespace jolvan {
namespace {

struct TablePlan {
  std::size_t column_count;
  TableQueries queries;
  const KernelDescriptor* kernel;
};

RowStore& store_of(RangePart& part) { return static_cast<RowsPart&>(part).store(); }

class TableRanges final : public RangeClient {
 public:
  TableRanges(const TablePlan& plan, const TableSpec& spec)
      : plan_(plan), merged_(plan.column_count), dtypes_(column_dtypes(spec)),
        on_multi_(spec.on_multi) {
    for (const ColumnSpec& column : spec.columns) names_.push_back(column.name);
  }

  std::unique_ptr<RangePart> build_part(std::uint64_t start) const override {
    auto part = std::make_unique<RowsPart>(plan_.column_count);
    if (!part->build_engine(plan_.queries, plan_.kernel, start)) return nullptr;
    return part;
  }

  bool fold(std::unique_ptr<RangePart> tail, std::uint64_t, RangeRunControl&) override {
    merged_.append_rows(store_of(*tail));
    return merged_.too_many_cells;
  }

  void fail(RangePart& tail, SourceFailure failure) override {
    if (std::holds_alternative<OutOfMemory>(failure)) {
      out_of_memory_ = true;
      return;
    }
    // The rows completed before the failure, for the serial run's check of the cell count.
    RowStore& store = store_of(tail);
    for (RowStoreColumn& column : store.columns) {
      [[maybe_unused]] CellList open_row = column.cells.split_off(column.offsets.back());
    }
    merged_.append_rows(store);
    if (merged_.too_many_cells) return;
    end_.answer = std::unexpected(run_error_of(failure));
  }

  void finish(RangePart& tail) override {
    merged_.append_rows(store_of(tail));
    if (merged_.too_many_cells) return;
    end_.answer = type_stored_rows(merged_, merged_.rows, names_, dtypes_, on_multi_);
  }

  bool out_of_memory() const { return out_of_memory_; }
  TableRangesEnd take_end() { return std::move(end_); }

 private:
  const TablePlan& plan_;
  RowStore merged_;
  std::vector<std::string> names_;
  std::vector<DtypeWord> dtypes_;
  OnMulti on_multi_;
  TableRangesEnd end_;
  bool out_of_memory_ = false;
};

}  // namespace

std::expected<TableRangesEnd, MultiSourceFailure> table_in_ranges(
    const TableSpec& spec, RangeSource& source, const KernelDescriptor* kernel, Host& host,
    const RangedRunOptions& options) {
  TableRangesEnd end;
  auto queries = TableQueries::compile(spec);
  if (!queries) {
    end.answer = std::unexpected(std::move(queries.error()));
    return end;
  }
  const TablePlan plan{spec.columns.size(), std::move(*queries), kernel};
  TableRanges client(plan, spec);
  if (auto run = run_range_parts(source, client, host, options); !run) {
    return std::unexpected(std::move(run.error()));
  }
  if (client.out_of_memory()) return std::unexpected(OutOfMemory{});
  return client.take_end();
}

}  // namespace jolvan
