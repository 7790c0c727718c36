// The scan of one NDJSON re-emission: whole rows copied from their source bytes, or projected
// rows built as flat objects of chosen fields. Each step hands the lines of some rows, in row
// order, to a line sink.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "classification_kernel/kernel.h"
#include "engine/run_mode.h"
#include "ndjson/line_sink.h"
#include "run/run_error.h"
#include "source/source_reader.h"
#include "table/column_typing.h"
#include "table/table_spec.h"

namespace jolvan {

struct NdjsonSpec {
  std::string rows;  // the empty text: every top-level value is a row
  // Nothing: whole rows. Otherwise the fields of each line, in order, paths relative to the row.
  std::optional<std::vector<ColumnSpec>> fields;
  OnMulti on_multi = OnMulti::Error;  // projected rows only
  std::optional<std::uint64_t> limit;  // the most lines; 0 gives none
};

struct NdjsonRunOptions {
  RunMode mode = RunMode::Batched;
  KernelFn kernel = nullptr;  // null: the process's active kernel
  // Projected rows are built a batch of at least this many rows at a time.
  std::uint64_t projected_batch_rows = 65536;
};

class NdjsonRun {
 public:
  enum class StepEnd : std::uint8_t { Lines, End };

  // Compiles the rows path (and the field paths) and prepares the scan of `reader`. Fails with
  // QueryCompile, or InvalidInput for an empty field list or a field with an empty path.
  static std::expected<std::unique_ptr<NdjsonRun>, RunError> start(
      const NdjsonSpec& spec, std::unique_ptr<SourceReader> reader,
      const NdjsonRunOptions& options);

  virtual ~NdjsonRun() = default;

  // Hands at least one line to `sink` (Lines), or none once the rows are over (End, and again on
  // every later call). Fails with SourceRead, Incomplete, Corrupted or, for projected rows,
  // Shape. Whole rows completed in the buffer where the input fails come first: the error is
  // then returned by the next step, after which the run is over.
  virtual std::expected<StepEnd, RunError> step(LineSink& sink) = 0;

  // The reader while the scan is active or after it failed reading; null otherwise.
  virtual SourceReader* reader() = 0;
};

}  // namespace jolvan
