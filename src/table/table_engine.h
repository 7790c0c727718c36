// The compiled queries of a table run and the engines built from them: a column driver per
// chunk of 64 column queries, capturing into a row store, and the row-anchor driver whose
// captures close the rows. Compiled once, shared by every engine of a run (one per range when
// the source is scanned in parallel ranges).
#pragma once

#include <expected>
#include <memory>
#include <vector>

#include "classification_kernel/kernel.h"
#include "dfa_core/dfa.h"
#include "engine/engine.h"
#include "engine/run_mode.h"
#include "run/run_error.h"
#include "table/row_capture.h"
#include "table/row_store.h"
#include "table/table_spec.h"

namespace jolvan {

struct TableQueries {
  std::vector<std::shared_ptr<const QueryAutomaton>> column_chunks;
  // The rows path: when the last chunk has room for it, its last query, so that one driver
  // walks both (every key and value then steps one driver less); otherwise an automaton of its
  // own.
  std::shared_ptr<const QueryAutomaton> rows;
  bool rows_in_last_chunk = false;

  // Checks the columns, compiles the column queries and the rows path, checks the declared
  // names. Fails with InvalidInput or QueryCompile.
  static std::expected<TableQueries, RunError> compile(const TableSpec& spec);

  // Whether these queries let one big top-level array be cut between its elements (see
  // root_array_split.h): rows that are its elements, say, and no column of a row's index.
  bool split_between_root_array_elements() const;

  // An engine whose column drivers capture into `store` and whose row anchor calls `row_hook`;
  // both must outlive it.
  std::expected<std::unique_ptr<Engine>, RunError> build_engine(
      RowStore& store, RowHook& row_hook, RunMode mode, const KernelDescriptor* kernel) const;
};

}  // namespace jolvan
