/*
 * Starts a scan of whole rows when the spec names no fields, else one of projected rows, handing
 * over the reader.
 */
#include "ndjson/ndjson_run.h"

#include <utility>

#include "ndjson/ndjson_runs.h"

namespace jolvan {

std::expected<std::unique_ptr<NdjsonRun>, RunError> NdjsonRun::start(
    const NdjsonSpec& spec, std::unique_ptr<SourceReader> reader,
    const NdjsonRunOptions& options) {
  if (!spec.fields) return start_whole_row_run(spec, std::move(reader), options);
  return start_projected_run(spec, std::move(reader), options);
}

}  // namespace jolvan
