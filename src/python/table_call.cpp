#include "python/table_call.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/arguments.h"
#include "python/errors.h"
#include "python/py_readers.h"
#include "python/py_ref.h"
#include "python/source_input.h"
#include "python/table_object.h"
#include "table/table_run.h"
#include "table/table_spec.h"

namespace jolvan::python {
namespace {

constexpr const char* kColumnsMessage = "columns must be a {name: path} dict or a list of paths";

// {name: path} in the dict's order, or a sequence of paths that are their own names.
bool read_columns(PyObject* columns, std::vector<ColumnSpec>& out) {
  if (PyDict_Check(columns)) {
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(columns, &position, &key, &value)) {
      std::optional<std::string> name = required_text(key, "a column name");
      if (!name) return false;
      std::optional<std::string> path = required_text(value, "a column path");
      if (!path) return false;
      out.push_back({std::move(*name), std::move(*path)});
    }
    return true;
  }
  std::vector<std::string> paths;
  if (!convert_text_sequence(columns, paths)) {
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    raise_with_message(PyExc_ValueError, kColumnsMessage);
    return false;
  }
  for (std::string& path : paths) out.push_back({path, std::move(path)});
  return true;
}

bool read_dtypes(PyObject* dtypes, std::vector<std::pair<std::string, DtypeWord>>& out) {
  if (dtypes == nullptr || dtypes == Py_None) return true;
  if (!PyDict_Check(dtypes)) {
    raise_with_message(PyExc_TypeError,
                       "dtypes must be a dict of {column name: type text}, not " +
                           type_name_of(dtypes));
    return false;
  }
  Py_ssize_t position = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dtypes, &position, &key, &value)) {
    std::optional<std::string> name = required_text(key, "a dtypes key");
    if (!name) return false;
    std::optional<std::string> text = required_text(value, "a dtype");
    if (!text) return false;
    const std::optional<DtypeWord> word = parse_dtype(*text);
    if (!word) {
      raise_with_message(PyExc_ValueError, dtype_refusal_message(*text, *name));
      return false;
    }
    out.emplace_back(std::move(*name), *word);
  }
  return true;
}

struct TableArguments {
  PyObject* source = nullptr;
  TableSpec spec;
  std::optional<std::string> mode;
  bool use_float = false;
};

// Every argument, checked in the documented order.
bool read_arguments(PyObject* args, PyObject* kwargs, TableArguments& out) {
  static const char* keywords[] = {"source", "rows",  "columns",   "on_multi", "limit",
                                   "mode",   "use_float", "dtypes", nullptr};
  PyObject *rows = nullptr, *columns = nullptr, *on_multi = nullptr, *limit = nullptr,
           *mode = nullptr, *use_float = nullptr, *dtypes = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOO:table", const_cast<char**>(keywords),
                                   &out.source, &rows, &columns, &on_multi, &limit, &mode,
                                   &use_float, &dtypes)) {
    return false;
  }
  if (!convert_count(limit, "limit", out.spec.limit) ||
      !convert_optional_text(mode, "mode", out.mode) ||
      !convert_flag(use_float, "use_float", out.use_float)) {
    return false;
  }
  if (out.spec.limit && *out.spec.limit == 0) {
    raise_with_message(PyExc_ValueError, "limit must be at least 1 (omit it for no limit)");
    return false;
  }
  std::optional<std::string> rows_text = required_text(rows, "rows");
  if (!rows_text) return false;
  out.spec.rows = std::move(*rows_text);
  std::optional<std::string> on_multi_text;
  if (!convert_optional_text(on_multi, "on_multi", on_multi_text)) return false;
  if (on_multi_text) {
    const std::optional<OnMulti> policy = parse_on_multi(*on_multi_text);
    if (!policy) {
      raise_with_message(PyExc_ValueError, on_multi_refusal(*on_multi_text));
      return false;
    }
    out.spec.on_multi = *policy;
  }
  return read_columns(columns, out.spec.columns) && read_dtypes(dtypes, out.spec.dtypes);
}

PyObject* table_function(PyObject*, PyObject* args, PyObject* kwargs) {
  TableArguments a;
  if (!read_arguments(args, kwargs, a)) return nullptr;
  std::optional<RunMode> mode = resolve_single_source_mode(a.mode);
  if (!mode) return nullptr;
  std::optional<ResolvedInput> input = resolve_single_source(a.source, SingleSourceCall::Table);
  if (!input) return nullptr;
  std::unique_ptr<SourceReader> reader = open_input(*input, buffer_size(*mode));
  if (!reader) return nullptr;

  TableRunOptions options;
  options.mode = *mode;
  auto run = TableRun::start(a.spec, std::move(reader), options);
  if (!run) {
    raise_table_failure(run.error(), nullptr, a.use_float);
    return nullptr;
  }
  // One step reads the whole source (or up to the limit); the lock is held again only after
  // the typed columns are ready.
  PyThreadState* saved = PyEval_SaveThread();
  std::expected<ExtractedTable, RunError> table = [&]() -> std::expected<ExtractedTable, RunError> {
    auto stepped = (*run)->step();
    if (!stepped) return std::unexpected(std::move(stepped.error()));
    return (*run)->finish_batch();
  }();
  PyEval_RestoreThread(saved);
  if (!table) {
    raise_table_failure(table.error(), (*run)->reader(), a.use_float);
    return nullptr;
  }
  run->reset();
  return new_table_object(std::move(*table), a.use_float);
}

PyMethodDef function_def = {
    "table", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(table_function)),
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

void raise_table_failure(const RunError& error, SourceReader* reader, bool use_float) {
  if (error.kind == RunError::Kind::SourceRead && reader != nullptr &&
      restore_read_interrupt(*reader)) {
    return;
  }
  raise_run_error(error, use_float);
}

PyMethodDef* table_function_def() { return &function_def; }

}  // namespace jolvan::python
