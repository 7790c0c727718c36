// write_ndjson over one large source scanned in parallel byte ranges: each range makes its
// lines into a buffer of its own, and the calling thread hands them to the one line buffer in
// range order, so the sink sees the writes of the serial run (the same bytes, split the same
// way, so even compressed streams come out byte for byte the same). Projected rows are lines
// only once their batch is finished in the serial run, so the batches are replayed from the
// rows each buffer completed: a failure leaves exactly the serial run's whole lines behind.
// Only runs without a limit are split.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "classification_kernel/kernel.h"
#include "ndjson/ndjson_run.h"
#include "ndjson/output_sink.h"
#include "run/multi_source.h"
#include "run/range_merge.h"
#include "run/run_error.h"
#include "source/range_input.h"

namespace jolvan {

// How a ranged write ended: with the serial answer (the number of lines, or the run's error,
// the sink then ended as the serial run ends it), or with neither when only the serial run can
// tell (a batch of projected rows came near the cells a batch can address): the sink is then
// abandoned, and the output must be written again from the start.
struct NdjsonRangesEnd {
  std::optional<std::expected<std::uint64_t, RunError>> answer;
};

// Writes the lines of `spec` (which must have no limit and must have started as a serial run)
// over `input`, in the ranges that begin at `starts`, to `sink`. Fails with a host failure,
// OutOfMemory or a broken invariant, the sink then abandoned.
std::expected<NdjsonRangesEnd, MultiSourceFailure> write_ndjson_in_ranges(
    const NdjsonSpec& spec, const RangeInput& input, std::span<const std::uint64_t> starts,
    const NdjsonRunOptions& run_options, OutputSink& sink, Host& host,
    const RangedRunOptions& options);

}  // namespace jolvan
