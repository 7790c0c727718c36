/*
 * Implements group_by(): reads the Python arguments into a GroupBySpec, runs the aggregation and
 * wraps the result as a table. A source that can be split is tried in ranges first; if that gives
 * no answer, a serial run starts over from the reader. The serial run works without the
 * interpreter lock and takes it back at each pause to look for signals. Argument errors are raised
 * before the source is opened.
 */
#include "python/group_by_call.h"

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
#include "python/source_input.h"
#include "python/table_arguments.h"
#include "python/table_object.h"
#include "run/run_loop.h"
#include "table/group_by_ranges.h"
#include "table/group_by_run.h"
#include "table/group_by_spec.h"
#include "table/table_spec.h"

namespace jolvan::python {
namespace {

constexpr const char* kByMessage =
    "by= must be a {name: path} dict, a path string, or a list of paths";
constexpr const char* kAggMessage =
    "agg= must be a {name: op} dict, where an op is \"count\", an (op,) or an (op, path) tuple";

// {name: path} in the dict's order, one path that is its own name, or a sequence of paths that
// are their own names.
bool read_keys(PyObject* by, std::vector<ColumnSpec>& out) {
  // For example {"c": "a.b"} gives the name c with path a.b, while the plain text "a.b" gives a.b
  // as both. PyDict_Next lends its references, so the texts are copied out.
  if (PyDict_Check(by)) {
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(by, &position, &key, &value)) {
      std::optional<std::string> name = required_text(key, "a by= name");
      if (!name) return false;
      std::optional<std::string> path = required_text(value, "a by= path");
      if (!path) return false;
      out.push_back({std::move(*name), std::move(*path)});
    }
    return true;
  }
  // Tested before the general sequence case, because a Python string is itself a sequence of
  // one-character strings.
  if (PyUnicode_Check(by)) {
    std::optional<std::string> path = utf8_of(by);
    if (!path) return false;
    out.push_back({*path, *path});
    return true;
  }
  std::vector<std::string> paths;
  if (!convert_text_sequence(by, paths)) {
    // Exceptions outside Exception, such as KeyboardInterrupt, pass through untouched; others are
    // replaced by the message that lists the accepted forms.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    raise_with_message(PyExc_ValueError, kByMessage);
    return false;
  }
  // Braced initialisers are evaluated left to right, so the name is copied before the path is
  // moved from.
  for (std::string& path : paths) out.push_back({path, std::move(path)});
  return true;
}

// One agg= item: an op text, or a tuple of an op text and optionally a path text.
std::optional<AggregateSpec> read_aggregate(std::string name, PyObject* spec) {
  std::optional<std::string> op;
  std::optional<std::string> path;
  if (PyUnicode_Check(spec)) {
    op = utf8_of(spec);
    if (!op) return std::nullopt;
  } else {
    // Anything that isn't a tuple counts as size 0, so it shares one refusal with tuples of the
    // wrong length: ("sum", "x") is accepted, the list ["sum", "x"] is not.
    const Py_ssize_t size = PyTuple_Check(spec) ? PyTuple_Size(spec) : 0;
    if (size != 1 && size != 2) {
      raise_with_message(PyExc_ValueError, aggregate_form_refusal(name));
      return std::nullopt;
    }
    op = required_text(PyTuple_GetItem(spec, 0), "an aggregate op");
    if (!op) return std::nullopt;
    if (size == 2) {
      path = required_text(PyTuple_GetItem(spec, 1), "an aggregate path");
      if (!path) return std::nullopt;
    }
  }
  // Whether the op exists and fits with or without a path is left to make_aggregate_spec: a bare
  // "sum" gets this far with an empty path, and any refusal comes back as text for the ValueError.
  auto aggregate = make_aggregate_spec(std::move(name), *op, std::move(path));
  if (!aggregate) {
    raise_with_message(PyExc_ValueError, aggregate.error());
    return std::nullopt;
  }
  return std::move(*aggregate);
}

bool read_aggregates(PyObject* agg, std::vector<AggregateSpec>& out) {
  if (!PyDict_Check(agg)) {
    raise_with_message(PyExc_ValueError, kAggMessage);
    return false;
  }
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(agg, &position, &key, &value)) {
    std::optional<std::string> name = required_text(key, "an agg= name");
    if (!name) return false;
    std::optional<AggregateSpec> aggregate = read_aggregate(std::move(*name), value);
    if (!aggregate) return false;
    out.push_back(std::move(*aggregate));
  }
  return true;
}

// `source` is borrowed from the call's arguments, so this must not outlive the call.
struct GroupByArguments {
  PyObject* source = nullptr;
  GroupBySpec spec;
  std::optional<std::string> mode;
  bool use_float = false;
};

// Every argument: the keyword conversions, then rows, by, agg item by item, the output names
// and on_multi.
bool read_arguments(PyObject* args, PyObject* kwargs, GroupByArguments& out) {
  static const char* keywords[] = {"source",     "rows", "by",        "agg", "on_multi",
                                   "max_groups", "mode", "use_float", nullptr};
  PyObject *rows = nullptr, *by = nullptr, *agg = nullptr, *on_multi = nullptr,
           *max_groups = nullptr, *mode = nullptr, *use_float = nullptr;
  // The first four arguments are required and may be positional; the rest are keyword-only and
  // stay null when omitted.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOO|$OOOO:group_by",
                                   const_cast<char**>(keywords), &out.source, &rows, &by, &agg,
                                   &on_multi, &max_groups, &mode, &use_float)) {
    return false;
  }
  // Omitted: the default limit; None: no limit.
  if (max_groups != nullptr && !convert_count(max_groups, "max_groups", out.spec.max_groups)) {
    return false;
  }
  if (!convert_optional_text(mode, "mode", out.mode) ||
      !convert_flag(use_float, "use_float", out.use_float)) {
    return false;
  }
  std::optional<std::string> rows_text = required_text(rows, "rows");
  if (!rows_text) return false;
  out.spec.rows = std::move(*rows_text);
  if (!read_keys(by, out.spec.keys) || !read_aggregates(agg, out.spec.aggregates)) return false;
  // Takes the whole spec, so it has to follow the reading of both the keys and the aggregates.
  if (auto names = check_output_names(out.spec); !names) {
    raise_with_message(PyExc_ValueError, names.error());
    return false;
  }
  return read_on_multi(on_multi, out.spec.on_multi);
}

PyObject* group_by_function(PyObject*, PyObject* args, PyObject* kwargs) {
  GroupByArguments a;
  if (!read_arguments(args, kwargs, a)) return nullptr;
  SplitRule rule;
  rule.range_bytes = kGroupByRangeBytes;
  rule.root_array_elements = true;
  std::optional<SingleSourceInput> input =
      open_table_source(a.source, a.mode, /*may_split=*/true, rule);
  if (!input) return nullptr;
  // A held value is final, even a null one, which stands for a raised exception. An empty optional
  // means that the ranges couldn't settle the result, and control falls through to the serial run.
  if (input->ranged) {
    std::optional<PyObject*> table = table_from_ranges(
        *input, a.use_float,
        [&](RangeSource& ranges, Host& host, const RangedRunOptions& options) {
          return group_by_in_ranges(a.spec, ranges, nullptr, host, options);
        });
    if (table) return *table;
    // Only the serial run can tell the answer: it starts over.
  }

  TableRunOptions options;
  options.mode = input->mode;
  // The run pauses once per interval of scanned bytes, so that Ctrl-C is noticed during a long
  // scan as it is in a Query.
  options.pause_bytes = kDefaultProgressInterval;
  // Started with the lock held: a reader of a Python file object is released with it when the
  // start fails. The scan and the aggregation run without it.
  auto run = GroupByRun::start(a.spec, std::move(input->reader), options);
  // The reader has been moved into start() and there is no run to ask for it, hence the null.
  if (!run) {
    raise_run_failure(run.error(), nullptr, a.use_float);
    return nullptr;
  }
  // Constructing the holder gives up the interpreter lock and reset() takes it back; the optional
  // lets the loop do both repeatedly. No Python API may be used while it is held.
  std::optional<ReleasedLock> released(std::in_place);
  // The result has three states: an error, an empty optional for a pause with the scan unfinished,
  // and a table when done. Calling run() again after a pause continues the same scan.
  std::expected<std::optional<ExtractedTable>, RunError> table = (*run)->run();
  while (table && !*table) {
    released.reset();
    if (PyErr_CheckSignals() < 0) return nullptr;  // the interrupt, raised as it is
    released.emplace();
    table = (*run)->run();
  }
  // The lock must be back before either an exception is raised or the table object is created.
  released.reset();
  if (!table) {
    raise_run_failure(table.error(), (*run)->reader(), a.use_float);
    return nullptr;
  }
  // Destroys the run and its reader before the Python table is built, so that their memory isn't
  // held alongside it.
  run->reset();
  return new_table_object(std::move(**table), a.use_float);
}

// The flags must agree with the three-argument signature of group_by_function, since CPython
// chooses how to call it by them.
PyMethodDef function_def = {
    "group_by", keywords_function(guarded<group_by_function>),
    METH_VARARGS | METH_KEYWORDS,
    "group_by(source, rows, by, agg, *, on_multi=\"error\", max_groups=..., mode=None, "
    "use_float=False)\n--\n\n"
    "Aggregate one source in one pass into a Table of one row per distinct key, in first-seen "
    "order. rows is the path of the containers that are rows (\"\" for NDJSON); by is a "
    "{name: path} dict, a path, or a list of paths, each relative to the row (a missing key and "
    "a null key are one group); agg is a {name: op} dict whose ops are \"count\", or (op, path) "
    "with op one of \"sum\", \"min\", \"max\", \"mean\" (or \"avg\"), \"count_unique\", "
    "\"first\", \"last\". Integer sums are exact. max_groups (default 1,000,000; None for no "
    "limit) stops a run whose keys are more varied than intended. Memory holds one batch of "
    "rows and one state per group, never every row."};

}  // namespace

PyMethodDef* group_by_function_def() { return &function_def; }

}  // namespace jolvan::python
