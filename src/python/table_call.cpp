#include "python/table_call.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/arguments.h"
#include "python/errors.h"
#include "python/guarded.h"
#include "python/py_ref.h"
#include "python/released_lock.h"
#include "python/run_host.h"
#include "python/table_arguments.h"
#include "python/table_object.h"
#include "run/run_loop.h"
#include "table/table_ranges.h"
#include "table/table_run.h"
#include "table/table_spec.h"

namespace jolvan::python {
namespace {

// A table is ready only once its last range is scanned: each worker gets the same number of
// ranges, and several of them, so that they all finish at about the same time even when some
// threads get less of the processor than others.
constexpr std::uint64_t kTableRangeRounds = 6;
constexpr SplitRule kTableSplit{kDefaultRangeBytes, /*while_decoding=*/true, kTableRangeRounds,
                                /*root_array_elements=*/true};

// Every argument, checked in the documented order.
bool read_arguments(PyObject* args, PyObject* kwargs, TableRequest& out) {
  static const char* keywords[] = {"source", "rows",  "columns",   "on_multi", "limit",
                                   "mode",   "use_float", "dtypes", nullptr};
  TableRequestObjects objects;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOO:table", const_cast<char**>(keywords),
                                   &out.source, &objects.rows, &objects.columns,
                                   &objects.on_multi, &objects.limit, &objects.mode,
                                   &objects.use_float, &objects.dtypes)) {
    return false;
  }
  return read_table_request(objects, out);
}

PyObject* table_function(PyObject*, PyObject* args, PyObject* kwargs) {
  TableRequest a;
  if (!read_arguments(args, kwargs, a)) return nullptr;
  // A limit stops where the scan reaches it: only runs without one are split.
  std::optional<SingleSourceInput> input =
      open_table_source(a.source, a.mode, /*may_split=*/!a.spec.limit, kTableSplit);
  if (!input) return nullptr;
  if (input->ranged) {
    std::optional<PyObject*> table = table_from_ranges(
        *input, a.use_float,
        [&](RangeSource& ranges, Host& host, const RangedRunOptions& options) {
          return table_in_ranges(a.spec, ranges, nullptr, host, options);
        });
    if (table) return *table;
    // Only the serial run can tell the answer: it starts over.
  }

  TableRunOptions options;
  options.mode = input->mode;
  // The run pauses once per interval of scanned bytes, so that Ctrl-C is noticed during a long
  // scan as it is in a Query.
  options.pause_bytes = kDefaultProgressInterval;
  auto run = TableRun::start(a.spec, std::move(input->reader), options);
  if (!run) {
    raise_run_failure(run.error(), nullptr, a.use_float);
    return nullptr;
  }
  // The lock is held again only between intervals and once the typed columns are ready.
  std::optional<ReleasedLock> released(std::in_place);
  std::expected<TableRun::StepEnd, RunError> stepped = (*run)->step();
  while (stepped && *stepped == TableRun::StepEnd::Paused) {
    released.reset();
    if (PyErr_CheckSignals() < 0) return nullptr;  // the interrupt, raised as it is
    released.emplace();
    stepped = (*run)->step();
  }
  std::expected<ExtractedTable, RunError> table =
      stepped ? (*run)->finish_batch() : std::unexpected(std::move(stepped.error()));
  released.reset();
  if (!table) {
    raise_run_failure(table.error(), (*run)->reader(), a.use_float);
    return nullptr;
  }
  run->reset();
  return new_table_object(std::move(*table), a.use_float);
}

PyMethodDef function_def = {
    "table", keywords_function(guarded<table_function>),
    METH_VARARGS | METH_KEYWORDS,
    "table(source, rows, columns, *, on_multi=\"error\", limit=None, mode=None, "
    "use_float=False, dtypes=None)\n--\n\n"
    "Extract a table from one source in one pass. rows is the path of the containers that are "
    "rows (\"\" for every top-level value, as in NDJSON); columns is a {name: path} dict or a "
    "list of paths, each relative to the row. A field missing from a row is null in that row. "
    "on_multi says what a path matching several times in one row gives (\"error\", \"first\", "
    "\"last\" or \"list\"); limit caps the rows; dtypes declares column types such as "
    "\"int32?\", \"timestamp\" or \"decimal(10,2)\", which are then checked row by row. "
    "Returns a Table."};

}  // namespace

PyMethodDef* table_function_def() { return &function_def; }

}  // namespace jolvan::python
