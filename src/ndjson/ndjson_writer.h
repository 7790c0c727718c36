// write_ndjson's loop: the lines of a run, each followed by a line feed, gathered in a line
// buffer that goes to the output sink whenever it holds 1 MiB or more, then the sink finished.
#pragma once

#include <cstdint>
#include <expected>

#include "ndjson/ndjson_run.h"
#include "ndjson/output_sink.h"
#include "run/run_error.h"

namespace jolvan {

inline constexpr std::size_t kLineBufferSize = 1'048'576;

// Runs `run` to its end into `sink` and returns the number of lines. When the run fails, the
// lines it finished are still written and the stream is ended, so the file holds every whole
// line made before the failure; when writing fails (OutputWrite) the sink is abandoned.
std::expected<std::uint64_t, RunError> write_ndjson_lines(NdjsonRun& run, OutputSink& sink);

}  // namespace jolvan
