// The two kinds of NDJSON run behind NdjsonRun::start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dfa_core/dfa.h"
#include "engine/engine.h"
#include "engine/raw_spans.h"
#include "ndjson/ndjson_run.h"
#include "table/table_run.h"

namespace jolvan {

// The rows path of a whole-row run, compiled once for every engine that scans for it (one per
// range when the source is scanned in parallel ranges).
struct WholeRowQuery {
  std::shared_ptr<const QueryAutomaton> rows;
  std::optional<std::uint64_t> limit;

  // Fails with QueryCompile.
  static std::expected<WholeRowQuery, RunError> compile(const NdjsonSpec& spec);
  // An engine with the rows path as its only query and the raw-span capture on.
  std::expected<std::unique_ptr<Engine>, RunError> build_engine(
      RunMode mode, const KernelDescriptor* kernel) const;
};

// Moves the spans `spans` completed into `sink` as lines, in order; returns how many.
std::size_t take_row_lines(RawSpanCapture& spans, LineSink& sink);

// The line of each projected row: a flat compact object of the fields present in the row.
class ProjectedLines {
 public:
  explicit ProjectedLines(const std::vector<ColumnSpec>& fields);
  // Hands every row of `batch` to `sink` as a line.
  void emit(const CellBatch& batch, LineSink& sink) const;

 private:
  void append_row(std::string& out, const CellBatch& batch, std::uint64_t row) const;

  std::vector<std::string> member_prefixes_;  // each field's name as a JSON string, then ':'
};

// The table whose columns are the fields of projected rows.
TableSpec projected_table_spec(const NdjsonSpec& spec);

// Whole rows: the rows path as the one query of the scan, its matches copied byte for byte.
std::expected<std::unique_ptr<NdjsonRun>, RunError> start_whole_row_run(
    const NdjsonSpec& spec, std::unique_ptr<SourceReader> reader, const NdjsonRunOptions& options);

// Projected rows: the fields extracted as the columns of a table, each row a flat object.
std::expected<std::unique_ptr<NdjsonRun>, RunError> start_projected_run(
    const NdjsonSpec& spec, std::unique_ptr<SourceReader> reader, const NdjsonRunOptions& options);

}  // namespace jolvan
