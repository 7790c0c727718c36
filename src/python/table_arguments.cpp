/*
 * Turns the Python arguments of the table-like calls into C++ values, opens their one source, and
 * turns a failed run into a Python exception. The readers return false with an exception set and
 * fill their output as they go, so after a failure the output may be half written and is not to be
 * used. A call reads its request first, then opens the source, and tries the parallel ranges if
 * the input got them. An empty answer from the ranges sends the caller on to the serial reader
 * opened beside them.
 */
#include "python/table_arguments.h"

#include "python/arguments.h"
#include "python/errors.h"
#include "python/py_readers.h"
#include "python/run_host.h"
#include "python/source_input.h"
#include "python/table_object.h"

namespace jolvan::python {

// Entries are appended to `out`, which is not cleared first. A list is taken as it comes: ["a.b",
// "a.b"] gives two columns, both named a.b with path a.b.
bool read_named_paths(PyObject* object, const char* refusal, const char* name_what,
                      const char* path_what, std::vector<ColumnSpec>& out) {
  if (PyDict_Check(object)) {
    Py_ssize_t position = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(object, &position, &key, &value)) {
      std::optional<std::string> name = required_text(key, name_what);
      if (!name) return false;
      std::optional<std::string> path = required_text(value, path_what);
      if (!path) return false;
      out.push_back({std::move(*name), std::move(*path)});
    }
    return true;
  }
  std::vector<std::string> paths;
  if (!convert_text_sequence(object, paths)) {
    // An exception outside the Exception family, such as KeyboardInterrupt, goes through
    // unchanged; the others give way to the one refusal text.
    if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) return false;
    PyErr_Clear();
    raise_with_message(PyExc_ValueError, refusal);
    return false;
  }
  // A braced list is evaluated left to right, so the name copies the text before the path moves it
  // out.
  for (std::string& path : paths) out.push_back({path, std::move(path)});
  return true;
}

bool read_dtypes(PyObject* dtypes, std::vector<std::pair<std::string, DtypeWord>>& out) {
  // Not given and None both leave `out` as it was. The names are not compared with the columns
  // here.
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

bool read_on_multi(PyObject* on_multi, OnMulti& out) {
  std::optional<std::string> text;
  if (!convert_optional_text(on_multi, "on_multi", text)) return false;
  if (!text) return true;
  const std::optional<OnMulti> policy = parse_on_multi(*text);
  if (!policy) {
    raise_with_message(PyExc_ValueError, on_multi_refusal(*text));
    return false;
  }
  out = *policy;
  return true;
}

bool read_table_request(const TableRequestObjects& objects, TableRequest& out) {
  static constexpr const char* kColumnsMessage =
      "columns must be a {name: path} dict or a list of paths";
  if (!convert_count(objects.limit, "limit", out.spec.limit) ||
      !convert_optional_text(objects.mode, "mode", out.mode) ||
      !convert_flag(objects.use_float, "use_float", out.use_float)) {
    return false;
  }
  // The limit is optional: an absent one passes, and only a given 0 is refused.
  if (out.spec.limit && *out.spec.limit == 0) {
    raise_with_message(PyExc_ValueError, "limit must be at least 1 (omit it for no limit)");
    return false;
  }
  std::optional<std::string> rows = required_text(objects.rows, "rows");
  if (!rows) return false;
  out.spec.rows = std::move(*rows);
  // The chain stops at the first reader that fails, so the exception raised is that reader's.
  return read_on_multi(objects.on_multi, out.spec.on_multi) &&
         read_named_paths(objects.columns, kColumnsMessage, "a column name", "a column path",
                          out.spec.columns) &&
         read_dtypes(objects.dtypes, out.spec.dtypes);
}

std::optional<SingleSourceInput> open_table_source(PyObject* source,
                                                   const std::optional<std::string>& mode,
                                                   bool may_split, const SplitRule& rule) {
  std::optional<RunMode> resolved = resolve_single_source_mode(mode);
  if (!resolved) return std::nullopt;
  std::optional<ResolvedInput> input = resolve_single_source(source, SingleSourceCall::Table);
  if (!input) return std::nullopt;
  std::unique_ptr<SourceReader> reader = open_input(*input, buffer_size(*resolved));
  if (!reader) return std::nullopt;
  SingleSourceInput opened{*resolved, std::move(reader), std::nullopt};
  if (may_split) {
    // Leaving out the mode and writing "auto" count as the same choice for the split.
    const bool auto_mode = !mode || *mode == "auto";
    opened.ranged = split_input(*input, auto_mode, thread_budget(std::nullopt), rule);
  }
  return opened;
}

// The result has three outcomes: a table, an engaged null with the exception set, or nullopt. A
// caller must test the optional before the pointer, since null here means failure and not "run
// serially".
std::optional<PyObject*> table_from_ranges(SingleSourceInput& input, bool use_float,
                                           const RangedTableRun& run) {
  InterpreterSignalHost host;
  RangedRunOptions options;
  options.worker_count = input.ranged->workers;
  options.cuts_between_root_array_elements = input.ranged->between_root_array_elements;
  auto end = run(*input.ranged->ranges, host, options);
  input.ranged.reset();
  if (!end) {
    raise_ranged_failure(end.error());
    return nullptr;
  }
  if (!end->answer) return std::nullopt;
  if (!*end->answer) {
    // There is no SourceReader to pass: this run read from the ranges, and the serial reader is
    // still unread.
    raise_run_failure(end->answer->error(), nullptr, use_float);
    return nullptr;
  }
  return new_table_object(std::move(**end->answer), use_float);
}

// `reader` may be null when the failed run had none; the error is then converted without looking
// for an interrupt.
void raise_run_failure(const RunError& error, SourceReader* reader, bool use_float) {
  if (error.kind == RunError::Kind::SourceRead && reader != nullptr &&
      restore_read_interrupt(*reader)) {
    return;
  }
  raise_run_error(error, use_float);
}

}  // namespace jolvan::python
