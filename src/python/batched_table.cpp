/*
 * Starts table runs that deliver their rows in chunks and steps them one chunk at a time. Both
 * start functions go through start_run, which opens the source and reports failure as an exception
 * with a null run. The caller then repeats next_chunk until it returns nothing or an error.
 */
#include "python/batched_table.h"

#include <utility>

#include "python/arguments.h"
#include "python/errors.h"
#include "python/released_lock.h"

namespace jolvan::python {

bool read_batch_rows(PyObject* batch_rows, std::uint64_t& out) {
  std::optional<std::uint64_t> given;
  if (!convert_count(batch_rows, "batch_rows", given)) return false;
  if (given && *given == 0) {
    raise_with_message(PyExc_ValueError, "batch_rows must be at least 1");
    return false;
  }
  out = given.value_or(kDefaultBatchRows);
  return true;
}

namespace {

BatchedStart start_run(TableRequest& request, std::uint64_t batch_rows, bool may_split,
                       const SplitRule& rule) {
  BatchedStart start;
  std::optional<SingleSourceInput> input =
      open_table_source(request.source, request.mode, may_split, rule);
  if (!input) return start;
  TableRunOptions options;
  // The mode comes from the opened input, not from the request.
  options.mode = input->mode;
  options.batch_rows = batch_rows;
  auto run = TableRun::start(request.spec, std::move(input->reader), options);
  if (!run) {
    raise_run_failure(run.error(), nullptr, request.use_float);
    return start;
  }
  start.run = std::move(*run);
  start.ranged = std::move(input->ranged);
  return start;
}

}  // namespace

std::unique_ptr<TableRun> start_batched_run(TableRequest& request, std::uint64_t batch_rows) {
  return start_run(request, batch_rows, /*may_split=*/false, SplitRule{}).run;
}

BatchedStart start_batched_run_or_ranges(TableRequest& request, std::uint64_t batch_rows,
                                         const SplitRule& rule) {
  // A request with a limit is never split into ranges.
  return start_run(request, batch_rows, /*may_split=*/!request.spec.limit, rule);
}

std::expected<std::optional<ExtractedTable>, RunError> next_chunk(TableRun& run) {
  // No Python object may be touched while this is in scope. Errors therefore travel back as
  // RunError values, and the lock is held again once the function has returned.
  const ReleasedLock released;
  auto stepped = run.step();
  if (!stepped) return std::unexpected(std::move(stepped.error()));
  // This is the normal end of the run, as distinct from the error results.
  if (*stepped == TableRun::StepEnd::SourceEnded) return std::nullopt;
  auto batch = run.finish_batch();
  if (!batch) return std::unexpected(std::move(batch.error()));
  return std::move(*batch);
}

}  // namespace jolvan::python
