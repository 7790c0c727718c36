// The two kinds of NDJSON run behind NdjsonRun::start.
#pragma once

#include <expected>
#include <memory>

#include "ndjson/ndjson_run.h"

namespace jolvan {

// Whole rows: the rows path as the one query of the scan, its matches copied byte for byte.
std::expected<std::unique_ptr<NdjsonRun>, RunError> start_whole_row_run(
    const NdjsonSpec& spec, std::unique_ptr<SourceReader> reader, const NdjsonRunOptions& options);

// Projected rows: the fields extracted as the columns of a table, each row a flat object.
std::expected<std::unique_ptr<NdjsonRun>, RunError> start_projected_run(
    const NdjsonSpec& spec, std::unique_ptr<SourceReader> reader, const NdjsonRunOptions& options);

}  // namespace jolvan
