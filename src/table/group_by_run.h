// One group-by: the table run over row batches of 65,536 rows, each batch folded row by row
// into the groups' states and then dropped, and the table of one row per group built once the
// source has ended. Memory holds one batch and one state per group, never every row.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <vector>

#include "run/run_error.h"
#include "source/source_reader.h"
#include "table/group_by_spec.h"
#include "table/group_fold.h"
#include "table/table_run.h"

namespace jolvan {

constexpr std::uint64_t kGroupByBatchRows = 65'536;

class GroupByRun {
 public:
  // Fails with InvalidInput without keys, and as a table run starts (InvalidInput for an empty
  // path, QueryCompile).
  static std::expected<std::unique_ptr<GroupByRun>, RunError> start(
      const GroupBySpec& spec, std::unique_ptr<SourceReader> reader, TableRunOptions options);

  // Scans the whole source and returns the keys then the aggregates, one row per group in
  // first-seen order. Fails with the table run's errors, the Shape errors of the aggregates
  // and of the group limit. A run started with a pause_bytes returns nothing when it pauses;
  // calling run() again goes on from there.
  std::expected<std::optional<ExtractedTable>, RunError> run();

  // The reader while the scan is active or after it failed reading; null otherwise.
  SourceReader* reader() { return table_->reader(); }

 private:
  GroupByRun(const GroupBySpec& spec, std::unique_ptr<TableRun> table);

  std::unique_ptr<TableRun> table_;
  GroupFold groups_;
};

}  // namespace jolvan
