/*
 * Compiles the queries once, lets run_range_parts scan the ranges with an engine and a row store
 * for each, and turns the gathered stores into one table. The client appends the store of a folded
 * range to `chunks_`; the last one arrives through finish(), which types them together, or through
 * fail(), which records the source's error. An end without an answer is a regular result: the
 * queries do not allow the cuts, or the chunks overflow.
 */
#include "table/table_ranges.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "run/failure_error.h"
#include "table/chunk_typing.h"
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
  bool between_root_array_elements;  // the cuts fall between a top-level array's elements
};

RowStore& store_of(RangePart& part) { return static_cast<RowsPart&>(part).store(); }

class TableRanges final : public RangeClient {
 public:
  // Keeps only a reference to `plan`, which must therefore outlive the client; the names and
  // dtypes are copies.
  TableRanges(const TablePlan& plan, const TableSpec& spec, std::size_t threads)
      : plan_(plan), dtypes_(column_dtypes(spec)), on_multi_(spec.on_multi), threads_(threads) {
    for (const ColumnSpec& column : spec.columns) names_.push_back(column.name);
  }

  std::unique_ptr<RangePart> build_part(std::uint64_t start) const override {
    auto part = std::make_unique<RowsPart>(plan_.column_count);
    if (!part->build_engine(plan_.queries, plan_.kernel, start,
                             plan_.between_root_array_elements)) {
      return nullptr;
    }
    return part;
  }

  bool fold(std::unique_ptr<RangePart> tail, std::uint64_t, RangeRunControl&) override {
    // The store joins the others before the check, so that its cells count towards the overflow
    // too.
    chunks_.push_back(std::move(store_of(*tail)));
    return chunks_overflow(chunks_);
  }

  void fail(RangePart& tail, SourceFailure failure) override {
    if (std::holds_alternative<OutOfMemory>(failure)) {
      // Kept apart from `end_`, since table_in_ranges returns it as a run failure and not as the
      // table's answer.
      out_of_memory_ = true;
      return;
    }
    // The rows completed before the failure, for the serial run's check of the cell count.
    RowStore& store = store_of(tail);
    for (RowStoreColumn& column : store.columns) {
      // The last offset is the number of cells in completed rows. With offsets 0, 2, 3 and five
      // cells, cells 3 and 4 belong to the open row and are cut off.
      [[maybe_unused]] CellList open_row = column.cells.split_off(column.offsets.back());
    }
    chunks_.push_back(std::move(store));
    // Overflow goes before the source's failure: the answer stays empty and the error is not
    // recorded.
    if (chunks_overflow(chunks_)) return;
    end_.answer = std::unexpected(run_error_of(failure));
  }

  void finish(RangePart& tail) override {
    chunks_.push_back(std::move(store_of(tail)));
    if (chunks_overflow(chunks_)) return;
    end_.answer = type_chunked_rows(chunks_, names_, dtypes_, on_multi_, threads_);
    chunks_.clear();
  }

  bool out_of_memory() const { return out_of_memory_; }
  TableRangesEnd take_end() { return std::move(end_); }

 private:
  const TablePlan& plan_;
  // The rows of every range folded so far, a store per range, in range order.
  std::vector<RowStore> chunks_;
  std::vector<std::string> names_;
  std::vector<DtypeWord> dtypes_;
  OnMulti on_multi_;
  std::size_t threads_;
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
  // Only queries blind to where an element stands in the array let it be cut between elements;
  // the serial run answers otherwise.
  if (options.cuts_between_root_array_elements && !queries->split_between_root_array_elements()) {
    return end;
  }
  const TablePlan plan{spec.columns.size(), std::move(*queries), kernel,
                       options.cuts_between_root_array_elements};
  TableRanges client(plan, spec, options.worker_count);
  if (auto run = run_range_parts(source, client, host, options); !run) {
    return std::unexpected(std::move(run.error()));
  }
  // fail() only notes this case, so without the check the empty answer would pass for an overflow.
  if (client.out_of_memory()) return std::unexpected(OutOfMemory{});
  return client.take_end();
}

}  // namespace jolvan
