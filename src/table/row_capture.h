// Collecting rows during a scan: the sink of each column driver appends every value its
// queries capture to the store, and the row hook closes a row in the store each time the
// row-anchor driver's capture completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/match_sink.h"
#include "engine/scan_hooks.h"
#include "table/row_store.h"

namespace jolvan {

// Query i of a column driver is column first_column + i, for the queries of `column_queries`;
// the driver's other query (the rows path, when it shares the driver) captures nothing here.
class ColumnCaptureSink final : public MatchSink {
 public:
  ColumnCaptureSink(RowStore& store, std::size_t first_column, std::uint64_t column_queries)
      : store_(store), first_column_(first_column), column_queries_(column_queries) {}

  bool accept(MatchEvent& event) override;

 private:
  RowStore& store_;
  std::size_t first_column_;
  std::uint64_t column_queries_;
};

class RowCompletion final : public RowHook {
 public:
  explicit RowCompletion(RowStore& store) : store_(store) {}
  void on_row_complete() override { store_.complete_row(); }

 private:
  RowStore& store_;
};

}  // namespace jolvan
