#include "table/table_engine.h"

#include <span>
#include <string>
#include <utility>

#include "run/root_array_split.h"
#include "table/table_error.h"

namespace jolvan {
namespace {

RunError compile_failure(const CompileError& error) {
  // Trees from the parser never fail to build; should it happen, it is reported the same way.
  return table_error(RunError::Kind::QueryCompile, error.display());
}

std::expected<std::vector<QueryAutomaton>, RunError> compile(std::span<const std::string> texts) {
  auto automata = compile_queries(texts);
  if (!automata) return std::unexpected(compile_failure(automata.error()));
  return std::move(*automata);
}

// A driver refuses more than 64 queries, which compile_queries never puts in one chunk; should
// it happen anyway, the run fails with the builder's message instead of going on.
RunError internal_failure(const InternalError& error) {
  return table_error(RunError::Kind::InvalidInput, error.message);
}

}  // namespace

std::expected<TableQueries, RunError> TableQueries::compile(const TableSpec& spec) {
  if (auto checked = check_columns(spec); !checked) return std::unexpected(checked.error());
  std::vector<std::string> texts;
  for (const ColumnSpec& column : spec.columns) {
    texts.push_back(column_query_text(spec.rows, column.path));
  }
  TableQueries queries;
  if (texts.size() % kMaxQueriesPerAutomaton != 0) {
    // The rows path joins the last chunk. Should that fail (a chunk grown past the build
    // budget, or a text that does not parse), the paths are compiled apart below, which
    // reports the same failure as ever.
    texts.push_back(spec.rows);
    if (auto fused = compile_queries(texts)) {
      for (QueryAutomaton& automaton : *fused) {
        queries.column_chunks.push_back(std::make_shared<const QueryAutomaton>(std::move(automaton)));
      }
      queries.rows_in_last_chunk = true;
      if (auto checked = check_declared_names(spec); !checked) return std::unexpected(checked.error());
      return queries;
    }
    texts.pop_back();
  }
  auto column_automata = jolvan::compile(texts);
  if (!column_automata) return std::unexpected(std::move(column_automata.error()));
  auto row_automata = jolvan::compile(std::span(&spec.rows, 1));
  if (!row_automata) return std::unexpected(std::move(row_automata.error()));
  if (auto checked = check_declared_names(spec); !checked) return std::unexpected(checked.error());

  for (QueryAutomaton& automaton : *column_automata) {
    queries.column_chunks.push_back(std::make_shared<const QueryAutomaton>(std::move(automaton)));
  }
  queries.rows = std::make_shared<const QueryAutomaton>(std::move(row_automata->front()));
  return queries;
}

bool TableQueries::split_between_root_array_elements() const {
  std::vector<std::shared_ptr<const QueryAutomaton>> automata = column_chunks;
  if (!rows_in_last_chunk) automata.push_back(rows);
  return splits_between_root_array_elements(automata);
}

std::expected<std::unique_ptr<Engine>, RunError> TableQueries::build_engine(
    RowStore& store, RowHook& row_hook, RunMode mode, const KernelDescriptor* kernel) const {
  std::vector<Driver> drivers;
  std::size_t first_column = 0;
  for (std::size_t chunk = 0; chunk < column_chunks.size(); ++chunk) {
    const auto& automaton = column_chunks[chunk];
    const std::size_t count = automaton->query_texts().size();
    const bool holds_rows = rows_in_last_chunk && chunk + 1 == column_chunks.size();
    const std::size_t columns = holds_rows ? count - 1 : count;
    const std::uint64_t column_queries =
        columns >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << columns) - 1;
    DriverSetup setup;
    setup.query_count = count;
    // Every column takes whole values, containers included; the rows path only its captures.
    setup.recording_queries = column_queries;
    setup.sink = std::make_unique<ColumnCaptureSink>(store, first_column, column_queries);
    auto driver = Driver::create(automaton, std::move(setup));
    if (!driver) return std::unexpected(internal_failure(driver.error()));
    drivers.push_back(std::move(*driver));
    first_column += columns;
  }
  if (!rows_in_last_chunk) {
    // The row-anchor driver needs no sink: only its captures matter.
    DriverSetup anchor;
    anchor.query_count = 1;
    auto anchor_driver = Driver::create(rows, std::move(anchor));
    if (!anchor_driver) return std::unexpected(internal_failure(anchor_driver.error()));
    drivers.push_back(std::move(*anchor_driver));
  }

  EngineOptions engine_options;
  engine_options.mode = mode;
  engine_options.kernel = kernel;
  engine_options.hooks.row = &row_hook;
  engine_options.hooks.row_anchor_driver = drivers.size() - 1;
  return std::make_unique<Engine>(std::move(drivers), engine_options);
}

}  // namespace jolvan
