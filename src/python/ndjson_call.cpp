#include "python/ndjson_call.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ndjson/ndjson_run.h"
#include "ndjson/ndjson_writer.h"
#include "ndjson/output_sink.h"
#include "python/arguments.h"
#include "python/errors.h"
#include "python/guarded.h"
#include "python/ndjson_lines_object.h"
#include "python/path_arguments.h"
#include "python/py_ref.h"
#include "python/released_lock.h"
#include "python/table_arguments.h"

namespace jolvan::python {
namespace {

constexpr const char* kFieldsMessage =
    "fields= must be a {name: path} dict, a list of paths, or None to re-emit whole rows";

// The arguments as the caller passed them (null when not given).
struct NdjsonObjects {
  PyObject* source = nullptr;
  PyObject* path = nullptr;  // write_ndjson() only
  PyObject* rows = nullptr;
  PyObject* fields = nullptr;
  PyObject* on_multi = nullptr;
  PyObject* limit = nullptr;
  PyObject* mode = nullptr;
};

struct NdjsonArguments {
  std::string path;
  NdjsonSpec spec;
  SingleSourceInput input;
};

// Every check in its order: the conversions (source, path, rows, fields, on_multi, limit, mode),
// the form of fields=, the on_multi= value, the mode, then the single source, opened.
bool read_arguments(const NdjsonObjects& objects, NdjsonArguments& out) {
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
  std::optional<std::string> on_multi_text;
  std::optional<std::string> mode;
  if (!convert_optional_text(objects.on_multi, "on_multi", on_multi_text) ||
      !convert_count(objects.limit, "limit", out.spec.limit) ||
      !convert_optional_text(objects.mode, "mode", mode)) {
    return false;
  }
  if (objects.fields != nullptr && objects.fields != Py_None) {
    out.spec.fields.emplace();
    if (!read_named_paths(objects.fields, kFieldsMessage, "a field name", "a field path",
                          *out.spec.fields)) {
      return false;
    }
  }
  if (!read_on_multi(objects.on_multi, out.spec.on_multi)) return false;
  std::optional<SingleSourceInput> input = open_table_source(objects.source, mode);
  if (!input) return false;
  out.input = std::move(*input);
  return true;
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
  if (!read_arguments(objects, a)) return nullptr;
  auto sink = create_output(a.path);
  if (!sink) {
    raise_with_message(PyExc_ValueError, sink.error());
    return nullptr;
  }
  // From here the file exists whatever happens. The lock is released for the whole run; a
  // file-like source takes it back for its own reads.
  std::optional<ReleasedLock> released;
  released.emplace();
  NdjsonRunOptions options;
  options.mode = a.input.mode;
  auto run = NdjsonRun::start(a.spec, std::move(a.input.reader), options);
  std::expected<std::uint64_t, RunError> written =
      run ? write_ndjson_lines(**run, **sink) : std::unexpected(run.error());
  if (!run) (*sink)->abandon();
  released.reset();
  if (!written) {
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
  if (!read_arguments(objects, a)) return nullptr;
  NdjsonRunOptions options;
  options.mode = a.input.mode;
  auto run = NdjsonRun::start(a.spec, std::move(a.input.reader), options);
  if (!run) {
    raise_run_failure(run.error(), nullptr, /*use_float=*/false);
    return nullptr;
  }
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

PyMethodDef* write_ndjson_def() { return &write_ndjson_method; }
PyMethodDef* ndjson_lines_def() { return &ndjson_lines_method; }

}  // namespace jolvan::python
