// Projected rows: the fields are found exactly as the columns of a table (same row anchoring,
// same multi-match policies), and each row of a finished batch becomes a flat compact object of
// its present fields, from their JSON values (not typed).
#include <utility>
#include <vector>

#include "ndjson/json_text.h"
#include "ndjson/ndjson_runs.h"
#include "table/table_error.h"
#include "table/table_run.h"

namespace jolvan {
namespace {

// Writes each row of a table run as one JSON object per line. start_projected_run turns the
// request into a table spec and starts the TableRun; every step() then drives that table to its
// next stop, takes the finished cells and has ProjectedLines append a line per row to the sink.
// The end of the source or a failure sets finished_, and from then on step() answers End without
// touching the table.
class ProjectedRun final : public NdjsonRun {
 public:
  ProjectedRun(std::unique_ptr<TableRun> table, const std::vector<ColumnSpec>& fields,
               bool no_rows)
      : table_(std::move(table)), lines_(fields), finished_(no_rows) {}

  std::expected<StepEnd, RunError> step(LineSink& sink) override {
    if (finished_) return StepEnd::End;
    auto stepped = table_->step();
    if (!stepped) return fail(std::move(stepped.error()));
    if (*stepped == TableRun::StepEnd::SourceEnded) {
      finished_ = true;
      return StepEnd::End;
    }
    auto batch = table_->finish_batch_cells();
    if (!batch) return fail(std::move(batch.error()));
    // Lines has to mean that something was appended, so a batch without rows moves on to the next
    // stop instead of being reported.
    if (batch->rows == 0) return step(sink);
    lines_.emit(*batch, sink);
    return StepEnd::Lines;
  }

  SourceReader* reader() override { return table_->reader(); }

 private:
  // Finishes the run along with the error, so the caller gets the error once and End on later
  // steps.
  std::unexpected<RunError> fail(RunError error) {
    finished_ = true;
    return std::unexpected(std::move(error));
  }

  std::unique_ptr<TableRun> table_;
  ProjectedLines lines_;
  bool finished_ = false;
};

}  // namespace

// The escaped name and its colon are built once per field, so a row only copies them.
ProjectedLines::ProjectedLines(const std::vector<ColumnSpec>& fields) {
  for (const ColumnSpec& field : fields) {
    std::string prefix;
    append_json_string(prefix, field.name);
    prefix += ':';
    member_prefixes_.push_back(std::move(prefix));
  }
}

void ProjectedLines::emit(const CellBatch& batch, LineSink& sink) const {
  for (std::uint64_t row = 0; row < batch.rows; ++row) {
    append_row(sink.text(), batch, row);
    sink.end_line();
  }
}

void ProjectedLines::append_row(std::string& out, const CellBatch& batch,
                                std::uint64_t row) const {
  out += '{';
  bool first = true;
  for (std::size_t field = 0; field < batch.columns.size(); ++field) {
    const std::optional<Value>& cell = batch.columns[field][row];
    // An absent cell leaves out the whole member. `first` changes only at a present cell, so
    // absent, 1, 2 for a, b, c gives {"b":1,"c":2}, and a row with no cells gives {}.
    if (!cell) continue;
    if (!first) out += ',';
    first = false;
    out += member_prefixes_[field];
    append_json_value(out, *cell);
  }
  out += '}';
}

// Needs spec.fields to be set. The columns keep the order of the fields, which lets append_row
// pair column and prefix by index.
TableSpec projected_table_spec(const NdjsonSpec& spec) {
  TableSpec table_spec;
  table_spec.rows = spec.rows;
  table_spec.columns = *spec.fields;
  table_spec.on_multi = spec.on_multi;
  table_spec.limit = spec.limit;
  return table_spec;
}

std::expected<std::unique_ptr<NdjsonRun>, RunError> start_projected_run(
    const NdjsonSpec& spec, std::unique_ptr<SourceReader> reader,
    const NdjsonRunOptions& options) {
  if (spec.fields->empty()) {
    return std::unexpected(table_error(
        RunError::Kind::InvalidInput,
        "fields= must name at least one field (or omit it to re-emit whole rows)"));
  }
  TableRunOptions table_options;
  table_options.mode = options.mode;
  table_options.kernel = options.kernel;
  table_options.batch_rows = options.projected_batch_rows;
  auto table = TableRun::start(projected_table_spec(spec), std::move(reader), table_options);
  if (!table) return std::unexpected(std::move(table.error()));
  // A limit of 0 starts the run already finished, so the first step() answers End.
  const bool no_rows = spec.limit && *spec.limit == 0;
  return std::make_unique<ProjectedRun>(std::move(*table), *spec.fields, no_rows);
}

}  // namespace jolvan
