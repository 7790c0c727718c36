// The argument readers shared by table() and the calls that run the same extraction
// (table_batches(), the parquet and CSV writers, projected NDJSON): named paths, dtypes=,
// on_multi=, the single source with its run mode, and the raising of a run's failure.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/run_mode.h"
#include "python/query_run.h"
#include "python/python_api.h"
#include "run/host.h"
#include "run/multi_source.h"
#include "run/range_merge.h"
#include "run/run_error.h"
#include "source/source_reader.h"
#include "source/range_source.h"
#include "table/dtype.h"
#include "table/ranges_end.h"
#include "table/table_spec.h"

namespace jolvan::python {

// {name: path} in the dict's order, or a sequence of paths that are their own names. A dict
// key or value that is not a str raises TypeError naming `name_what` or `path_what`; any other
// form raises ValueError `refusal`.
bool read_named_paths(PyObject* object, const char* refusal, const char* name_what,
                      const char* path_what, std::vector<ColumnSpec>& out);

// dtypes=: None, or a dict of {column name: type text}.
bool read_dtypes(PyObject* dtypes, std::vector<std::pair<std::string, DtypeWord>>& out);

// on_multi=: None keeps `out`; otherwise one of the four policy names, matched exactly.
bool read_on_multi(PyObject* on_multi, OnMulti& out);

// The arguments of table() as the caller passed them (null when not given), and as read.
struct TableRequestObjects {
  PyObject* rows = nullptr;
  PyObject* columns = nullptr;
  PyObject* on_multi = nullptr;
  PyObject* limit = nullptr;
  PyObject* mode = nullptr;
  PyObject* use_float = nullptr;
  PyObject* dtypes = nullptr;
};
struct TableRequest {
  PyObject* source = nullptr;
  TableSpec spec;
  std::optional<std::string> mode;
  bool use_float = false;
};

// table()'s checks in their order: limit, mode and use_float converted, a limit of 0 refused,
// then rows, on_multi, columns and dtypes.
bool read_table_request(const TableRequestObjects& objects, TableRequest& out);

// The run mode, then the one input of a table-like call, opened for that mode. Null with an
// exception set on failure. A call that reads its whole input (`may_split`) also gets the
// parallel ranges of a large plain file or bytes, or of a gzip or zstd file or bytes (see
// split_input), when the mode is left to the run and the thread budget allows two threads.
// The serial reader is opened first and left unread, so that a run the ranges cannot answer
// starts over from the first byte (a compressed input is decoded again from its start).
struct SingleSourceInput {
  RunMode mode = RunMode::Batched;
  std::unique_ptr<SourceReader> reader;
  std::optional<SourceRanges> ranged;
};
std::optional<SingleSourceInput> open_table_source(
    PyObject* source, const std::optional<std::string>& mode, bool may_split = false,
    const SplitRule& rule = {});

// A table-like run over parallel ranges: group_by_in_ranges or table_in_ranges.
using RangedTableRun = std::function<std::expected<TableRangesEnd, MultiSourceFailure>(
    RangeSource& ranges, Host& host, const RangedRunOptions& options)>;

// Runs `run` over the input's ranges on their workers while the calling thread watches for
// Ctrl-C: the table, or null with an exception set, or nothing when the serial run must give
// the answer. The ranges are let go either way (a decoding thread stops).
std::optional<PyObject*> table_from_ranges(SingleSourceInput& input, bool use_float,
                                           const RangedTableRun& run);

// Raises a run failure: an interrupt raised inside a file-like source's read() as it is,
// anything else by the one RunError conversion. `reader` is the run's reader, if any.
void raise_run_failure(const RunError& error, SourceReader* reader, bool use_float);

}  // namespace jolvan::python
