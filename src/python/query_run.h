// Runs the queries of a Query over its sources, with the interpreter lock released while
// scanning: one source on the calling thread, several on worker threads while the calling
// thread delivers values, reports progress and watches for Ctrl-C. Turns each source's result
// into what the Query stores.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "dfa_core/dfa.h"
#include "run/multi_source_scan.h"
#include "engine/run_mode.h"
#include "run/multi_source.h"
#include "run/range_plan.h"
#include "run/thread_budget.h"
#include "python/accumulator_objects.h"
#include "python/py_ref.h"
#include "source/decoded_ranges.h"
#include "source/range_input.h"
#include "source/range_source.h"
#include "source/source_reader.h"

namespace jolvan::python {

// Everything about a run that does not depend on the source.
struct QueryPlan {
  std::vector<std::string> query_texts;
  std::vector<std::vector<PyAccumulatorSpec>> accumulators;  // per query, in the given order
  std::vector<QueryAutomaton> automata;                      // one per chunk of 64 queries
  std::optional<std::uint64_t> limit;
  bool use_float = false;
  RunMode mode = RunMode::Batched;
};

// A progress callback and how often to call it.
struct ProgressSlot {
  PyRef callback;  // null when the source has none
  std::uint64_t interval = 8'388'608;
};

// How one source's scan ended, as the Query keeps it.
struct SourceOutcome {
  enum class Kind : std::uint8_t { Success, Incomplete, Corrupted, Failed };
  Kind kind = Kind::Success;
  PyRef results;        // list of QueryResult: the results, or the partial ones of a failure
  std::string message;  // the failure's display text
  std::uint64_t offset = 0;
};

// The engine's side of `plan`: the automata, shared by every scan built from it, and the
// accumulators without their Python targets (a target makes its accumulator deliver). Build a
// scan of one source with AccumulatorScan::build.
ScanPlan scan_plan_of(const QueryPlan& plan);

// Scans `reader` to its end (or until settled or stopped) on the calling thread. Returns the
// outcome, or nothing with a Python exception set when the run itself must raise (Ctrl-C, a
// callback's exception, a failed into= delivery, an internal error).
std::optional<SourceOutcome> run_query_on_source(const QueryPlan& plan, std::size_t source_index,
                                                 SourceReader& reader,
                                                 const ProgressSlot& progress);

// Scans every reader, `readers[i]` being source i with progress slot `progress[i]` (missing
// slots mean no callback): a single source on the calling thread, several on
// min(sources, max(1, worker_budget / k)) worker threads, k being 2 in pipelined mode and 1 in
// batched mode. The worker budget is max_threads when given, else the available parallelism.
// Returns the outcomes in source order, or nothing with a Python exception set when the run
// must raise; every worker has stopped by then.
std::optional<std::vector<SourceOutcome>> run_query_on_sources(
    const QueryPlan& plan, std::span<SourceReader* const> readers,
    const std::vector<ProgressSlot>& progress, std::uint64_t worker_budget);

// The ranges one large source is scanned in, in parallel (cut up front, or while a compressed
// source decodes), and how many workers scan them.
struct SourceRanges {
  std::unique_ptr<RangeSource> ranges;
  std::size_t workers = 1;
  // The same ranges when they were cut up front (null when they are cut while decoding): the
  // runs that need the input's length and every start before they begin read them here.
  const PlannedRanges* planned = nullptr;
  // The ranges cut one top-level array between its elements (plan_root_array_element_starts).
  bool between_root_array_elements = false;
};

// How a single-source run may be split: the size of the ranges cut up front, and whether a
// gzip or zstd input is cut while it decodes.
struct SplitRule {
  std::uint64_t range_bytes = kDefaultRangeBytes;  // of the ranges cut up front
  bool while_decoding = true;  // whether gzip and zstd inputs are split too
  // When non-zero, the ranges cut up front shrink from range_bytes so that every worker gets
  // the same number of them, at least this many (see balanced_range_bytes).
  std::uint64_t balanced_rounds = 0;
  // Whether an input that is one big top-level array is cut between its elements (only runs
  // whose parts can start inside the array, and that check their queries allow it, ask this).
  bool root_array_elements = false;
};

// The writers' split: smaller ranges, whose output waits less for its turn, and only inputs
// cut up front (their batches follow the input's serial buffers, known before the run).
inline constexpr SplitRule kWriterSplit{kWriterRangeBytes, /*while_decoding=*/false};

// The ranges a single-source run that reads its whole input is split into, or nothing when it
// runs serially. A run is split when its mode is "auto", the thread budget is at least 2, and
// the input (`input`, null when the source cannot be read at any offset) holds at least two
// ranges of what looks like lines of JSON values. Ranges are `range_bytes` long, or
// JOLVAN_RANGE_BYTES bytes when that environment variable is set (tests split small inputs with
// it); min(thread_budget, ranges) workers scan them.
// With `root_array_elements`, an input that is one big top-level array is cut between its
// elements instead (SourceRanges::between_root_array_elements).
std::optional<SourceRanges> planned_ranges_of(std::unique_ptr<RangeInput> input, bool auto_mode,
                                              std::uint64_t thread_budget,
                                              std::uint64_t range_bytes = kDefaultRangeBytes,
                                              bool root_array_elements = false);

// Opens a compressed source as ranges cut while it is decoded; null when it is not compressed,
// is small, or cannot be opened (the serial reader then reports why).
using DecodedRangesOpener =
    std::function<std::unique_ptr<DecodedRanges>(const DecodedRangesOptions& options)>;

// The same for a gzip or zstd source, split under the same conditions: one thread decodes it
// into ranges of 8 MiB (or JOLVAN_RANGE_BYTES) and thread_budget - 1 workers (at most 4)
// scan them.
std::optional<SourceRanges> decoded_ranges_of(const DecodedRangesOpener& open, bool auto_mode,
                                              std::uint64_t thread_budget);

// Raises the failure of a ranged run on the host's side (the interrupt or a callback's
// exception is already set), its OutOfMemory as MemoryError, a broken invariant as such.
void raise_ranged_failure(const MultiSourceFailure& failure);

// Scans `source` in its ranges on its workers in batched mode, while the
// calling thread merges them in order, delivers values, reports progress and watches for
// Ctrl-C. Returns the outcome as run_query_on_source does, or nothing with a Python exception
// set; every worker has stopped by then.
std::optional<SourceOutcome> run_query_in_ranges(const QueryPlan& plan,
                                                 const SourceRanges& source,
                                                 const ProgressSlot& progress);

}  // namespace jolvan::python
