/*
 * Turns the rows matched in one source into NDJSON lines, either written to a file or handed out
 * by a lazy iterator. Both entry points parse their Python arguments into borrowed pointers, pass
 * them through the same ordered checks and start a run on the opened reader. The iterator takes
 * that run over, while the file writer drains it into a sink with the interpreter lock released.
 * When the source was planned as parallel ranges, the writer tries those first and falls back to
 * the serial run if they give no answer.
 */
#include "python/ndjson_call.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ndjson/ndjson_ranges.h"
#include "ndjson/ndjson_run.h"
#include "ndjson/ndjson_writer.h"
#include "ndjson/output_sink.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/guarded.h"
#include "python/ndjson_lines_object.h"
#include "python/path_arguments.h"
#include "python/py_ref.h"
#include "python/query_run.h"
#include "python/released_lock.h"
#include "python/run_host.h"
#include "python/table_arguments.h"

namespace jolvan::python {
namespace {

constexpr const char* kFieldsMessage =
    "fields= must be a {name: path} dict, a list of paths, or None to re-emit whole rows";

// The arguments as the caller passed them (null when not given).
struct NdjsonObjects {
  // The null defaults matter: PyArg_ParseTupleAndKeywords leaves the variable of an omitted
  // optional argument untouched. The pointers are borrowed from the call's arguments.
  PyObject* source = nullptr;
  PyObject* path = nullptr;  // write_ndjson() only
  PyObject* rows = nullptr;
  PyObject* fields = nullptr;
  PyObject* on_multi = nullptr;
  PyObject* limit = nullptr;
  PyObject* mode = nullptr;
};

// The checked form of the arguments. `input` holds the opened reader, the mode and, for a parallel
// scan, the planned ranges; the reader is moved out when the run starts.
struct NdjsonArguments {
  std::string path;
  NdjsonSpec spec;
  SingleSourceInput input;
};

// Every check in its order: the conversions (source, path, rows, fields, on_multi, limit, mode),
// the form of fields=, the on_multi= value, the mode, then the single source, opened (with its
// ranges for a parallel scan when `may_split` and there is no limit).
bool read_arguments(const NdjsonObjects& objects, NdjsonArguments& out, bool may_split) {
  // Null for ndjson_lines(), which has no path, so its checks begin with rows.
  if (objects.path != nullptr) {
    PyRef text(path_text(objects.path, "path"));
    if (!text) return false;
    std::optional<std::string> path = file_system_bytes(text.get());
    if (!path) return false;
    out.path = std::move(*path);
  }
  std::optional<std::string> rows = required_text(objects.rows, "rows");
  if (!rows) return false;
  out.spec.rows = std::move(*rows);
  // This conversion puts a wrong type for on_multi ahead of errors in limit and mode;
  // read_on_multi later takes the object itself to check the value.
  std::optional<std::string> on_multi_text;
  std::optional<std::string> mode;
  if (!convert_optional_text(objects.on_multi, "on_multi", on_multi_text) ||
      !convert_count(objects.limit, "limit", out.spec.limit) ||
      !convert_optional_text(objects.mode, "mode", mode)) {
    return false;
  }
  // An absent fields= and None both leave the optional empty, which means whole rows. Any other
  // value fills it before parsing, so the two cases stay distinct whatever the parsed list holds.
  if (objects.fields != nullptr && objects.fields != Py_None) {
    out.spec.fields.emplace();
    if (!read_named_paths(objects.fields, kFieldsMessage, "a field name", "a field path",
                          *out.spec.fields)) {
      return false;
    }
  }
  if (!read_on_multi(objects.on_multi, out.spec.on_multi)) return false;
  // The test is whether a limit was given, not its size: limit=0 also rules out a split. Opening
  // comes last, so a bad argument is reported before the source is touched.
  std::optional<SingleSourceInput> input = open_table_source(
      objects.source, mode, may_split && !out.spec.limit, kWriterSplit);
  if (!input) return false;
  out.input = std::move(*input);
  return true;
}

// The write over the input's parallel ranges: the number of lines or null with an exception
// set, or nothing when the serial run must write the file (the sink is then abandoned).
std::optional<PyObject*> write_in_ranges(const NdjsonArguments& a,
                                         const NdjsonRunOptions& run_options, OutputSink& sink) {
  // Needs `a.input.ranged` to be set, and the interpreter lock to be held on entry, because the
  // results and exceptions are made here.
  const PlannedRanges& ranged = *a.input.ranged->planned;
  InterpreterSignalHost host;
  RangedRunOptions options;
  // No more workers than ranges: 8 workers over 3 ranges become 3.
  options.worker_count = static_cast<std::size_t>(
      std::min<std::uint64_t>(a.input.ranged->workers, ranged.range_count()));
  auto end = write_ndjson_in_ranges(a.spec, ranged.input(), ranged.starts(), run_options, sink,
                                    host, options);
  // The result has three layers: a failure of the ranged run itself, no answer at all, and an
  // answer that is either a line count or a run error.
  if (!end) {
    raise_ranged_failure(end.error());
    return nullptr;
  }
  if (!end->answer) return std::nullopt;
  if (!*end->answer) {
    raise_run_failure(end->answer->error(), nullptr, /*use_float=*/false);
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(**end->answer);
}

PyObject* write_ndjson_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "path", "rows", "fields", "on_multi", "limit",
                                   "mode", nullptr};
  NdjsonObjects objects;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOO:write_ndjson",
                                   const_cast<char**>(keywords), &objects.source, &objects.path,
                                   &objects.rows, &objects.fields, &objects.on_multi,
                                   &objects.limit, &objects.mode)) {
    return nullptr;
  }
  NdjsonArguments a;
  if (!read_arguments(objects, a, /*may_split=*/true)) return nullptr;
  // Created only after every argument check has passed, so a rejected call leaves a file already
  // at that path alone.
  auto sink = create_output(a.path);
  if (!sink) {
    raise_with_message(PyExc_ValueError, sink.error());
    return nullptr;
  }
  // From here the file exists whatever happens. The lock is released for the whole run (a
  // ranged run releases it itself); a file-like source takes it back for its own reads.
  std::optional<ReleasedLock> released(std::in_place);
  NdjsonRunOptions options;
  options.mode = a.input.mode;
  auto run = NdjsonRun::start(a.spec, std::move(a.input.reader), options);
  if (run && a.input.ranged) {
    // Takes the lock back, since write_in_ranges expects to hold it.
    released.reset();
    std::optional<PyObject*> written = write_in_ranges(a, options, **sink);
    // A filled optional may hold null, meaning an exception is set, and returning it passes that
    // on. Only an empty optional leads to the serial run.
    if (written) return *written;
    // Only the serial run can tell the answer: it writes the file again from the start.
    sink = create_output(a.path);
    if (!sink) {
      raise_with_message(PyExc_ValueError, sink.error());
      return nullptr;
    }
    // Released again for the serial pass. The ranged attempt was given the spec and the ranges,
    // not `run`, so the run started above is still there to be drained.
    released.emplace();
  }
  std::expected<std::uint64_t, RunError> written =
      run ? write_ndjson_lines(**run, **sink) : std::unexpected(run.error());
  // With no run, write_ndjson_lines was never called, so the sink has to be given up here.
  if (!run) (*sink)->abandon();
  // The lock must be held again before an exception is raised or the count object is made.
  released.reset();
  if (!written) {
    // The reader belongs to the run, so there is none to pass when the start failed.
    raise_run_failure(written.error(), run ? (*run)->reader() : nullptr, /*use_float=*/false);
    return nullptr;
  }
  return PyLong_FromUnsignedLongLong(*written);
}

PyObject* ndjson_lines_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "rows", "fields", "on_multi", "limit", "mode",
                                   nullptr};
  NdjsonObjects objects;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOO:ndjson_lines",
                                   const_cast<char**>(keywords), &objects.source, &objects.rows,
                                   &objects.fields, &objects.on_multi, &objects.limit,
                                   &objects.mode)) {
    return nullptr;
  }
  NdjsonArguments a;
  // Without a split there are no ranges to handle: one run yields the lines in turn.
  if (!read_arguments(objects, a, /*may_split=*/false)) return nullptr;
  NdjsonRunOptions options;
  options.mode = a.input.mode;
  auto run = NdjsonRun::start(a.spec, std::move(a.input.reader), options);
  if (!run) {
    raise_run_failure(run.error(), nullptr, /*use_float=*/false);
    return nullptr;
  }
  // The iterator takes ownership of the run, and with it the reader, which must outlive this call
  // because lines are read on demand.
  return new_ndjson_lines(std::move(*run));
}

PyMethodDef write_ndjson_method = {
    "write_ndjson",
    keywords_function(guarded<write_ndjson_function>),
    METH_VARARGS | METH_KEYWORDS,
    "write_ndjson(source, path, rows, *, fields=None, on_multi=\"error\", limit=None, "
    "mode=None)\n--\n\n"
    "Write one line per row matched by rows to the file at path, streaming, and return the "
    "number of lines. Without fields each row is copied from its own source bytes (member "
    "order, number spellings and escapes kept; a row spread over several lines is put on "
    "one); with fields (a {name: path} dict or a list of paths, relative to the row) each row "
    "becomes a flat object of those fields, with on_multi as for table(). A path ending in "
    ".gz is written gzip-compressed, .zst or .zstd zstd-compressed. limit caps the lines (0 "
    "writes none)."};

PyMethodDef ndjson_lines_method = {
    "ndjson_lines",
    keywords_function(guarded<ndjson_lines_function>),
    METH_VARARGS | METH_KEYWORDS,
    "ndjson_lines(source, rows, *, fields=None, on_multi=\"error\", limit=None, "
    "mode=None)\n--\n\n"
    "The lines write_ndjson() would write, as a lazy iterator of bytes without their newline; "
    "the source is read as lines are taken."};

}  // namespace

// Both accessors return static entries, as register_function needs: the function objects go on
// pointing at them.
PyMethodDef* write_ndjson_def() { return &write_ndjson_method; }
PyMethodDef* ndjson_lines_def() { return &ndjson_lines_method; }

}  // namespace jolvan::python
