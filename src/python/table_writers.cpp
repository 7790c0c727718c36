/*
 * Streams an extracted table into a parquet or CSV file through pyarrow and hands the row count
 * back to Python. write_table gathers the imports, path and options in a WriterCall, starts the
 * run, and lets write_in_ranges or write_chunks feed chunks to a ChunkWriter, which turns each
 * into a RecordBatch. The first chunk fixes the schema and opens the file, so chunks must arrive
 * in row order. If the ranged write gives way, whatever it opened is closed and the serial run
 * writes the same path again. Failures travel as null or false with a Python exception set.
 */
#include "python/table_writers.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "python/arguments.h"
#include "python/arrow_column.h"
#include "python/batched_table.h"
#include "python/errors.h"
#include "python/guarded.h"
#include "python/path_arguments.h"
#include "python/py_ref.h"
#include "python/query_run.h"
#include "python/run_host.h"
#include "table/table_batch_ranges.h"

namespace jolvan::python {
namespace {

// Starts with a semicolon because it is a tail for other text, handed to pyarrow_array_of with
// each column. The escaped bytes are a UTF-8 dash.
constexpr const char* kSingleTypeSuffix =
    "; a chunked writer needs a single type per column \xe2\x80\x94 declare it via dtypes=";

// Selects the pyarrow module, the writer class, its option keyword, the method that takes a batch,
// and the last keyword argument of the Python call.
enum class FileFormat : std::uint8_t { Parquet, Csv };

// Filled in stages by write_table: format by the caller, then the modules, the path and the
// options. ChunkWriter keeps only a reference to it, so it must outlive the whole write.
struct WriterCall {
  FileFormat format = FileFormat::Parquet;
  PyRef pyarrow;
  PyRef format_module;  // pyarrow.parquet or pyarrow.csv
  PyRef path;  // a str: pyarrow is given the caller's path as text
  PyRef writer_options;  // compression= for parquet, write_options= for CSV
};

// The format's module first, then pyarrow itself; ImportError naming the call when missing.
bool import_modules(WriterCall& call, const char* function) {
  const char* module = call.format == FileFormat::Parquet ? "pyarrow.parquet" : "pyarrow.csv";
  call.format_module = PyRef(PyImport_ImportModule(module));
  // Skipped when the first import failed, so that the exception already pending is the one
  // examined below.
  if (call.format_module) call.pyarrow = PyRef(PyImport_ImportModule("pyarrow"));
  if (call.format_module && call.pyarrow) return true;
  // Only an ImportError, subclasses included, is replaced by the short message; another exception
  // raised while importing reaches the caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) return false;
  PyErr_Clear();
  raise_with_message(PyExc_ImportError, fmt::format("{}() needs pyarrow installed", function));
  return false;
}

// The typed columns of a chunk as one pyarrow.RecordBatch.
PyObject* record_batch_of(const WriterCall& call, ExtractedTable chunk) {
  PyRef arrays(PyList_New(0));
  PyRef names(PyList_New(0));
  if (!arrays || !names) return nullptr;
  for (std::size_t i = 0; i < chunk.columns.size(); ++i) {
    // Only the column's data is moved out; chunk.names[i] stays intact and is read again for the
    // names list.
    PyRef array(pyarrow_array_of(call.pyarrow.get(), chunk.names[i], std::move(chunk.columns[i]),
                                 kSingleTypeSuffix));
    // PyList_Append takes its own reference, so the PyRef can release its one at the end of each
    // turn. Arrays and names are appended in step, which keeps position i the same column in both
    // lists.
    if (!array || PyList_Append(arrays.get(), array.get()) < 0) return nullptr;
    PyRef name(PyUnicode_FromStringAndSize(chunk.names[i].data(),
                                           static_cast<Py_ssize_t>(chunk.names[i].size())));
    if (!name || PyList_Append(names.get(), name.get()) < 0) return nullptr;
  }
  PyRef batch_class(PyObject_GetAttrString(call.pyarrow.get(), "RecordBatch"));
  if (!batch_class) return nullptr;
  PyRef from_arrays(PyObject_GetAttrString(batch_class.get(), "from_arrays"));
  PyRef args(PyTuple_Pack(1, arrays.get()));
  PyRef kwargs(Py_BuildValue("{s:O}", "names", names.get()));
  if (!from_arrays || !args || !kwargs) return nullptr;
  return PyObject_Call(from_arrays.get(), args.get(), kwargs.get());
}

// The pyarrow type a declaration asks for; large_string for an undeclared column.
PyObject* declared_type(PyObject* pyarrow, DtypeWord word) {
  if (!word.declared()) return PyObject_CallMethod(pyarrow, "large_string", nullptr);
  switch (word.kind()) {
    case DtypeKind::Int64: return PyObject_CallMethod(pyarrow, "int64", nullptr);
    case DtypeKind::Float64: return PyObject_CallMethod(pyarrow, "float64", nullptr);
    case DtypeKind::Bool: return PyObject_CallMethod(pyarrow, "bool_", nullptr);
    case DtypeKind::Str: return PyObject_CallMethod(pyarrow, "large_string", nullptr);
    case DtypeKind::Timestamp: {
      PyRef timestamp(PyObject_GetAttrString(pyarrow, "timestamp"));
      // The parentheses in the format make a one-element tuple, as PyObject_Call requires; a plain
      // "s" would build a bare string.
      PyRef args(Py_BuildValue("(s)", "us"));
      PyRef kwargs(Py_BuildValue("{s:s}", "tz", "UTC"));
      if (!timestamp || !args || !kwargs) return nullptr;
      return PyObject_Call(timestamp.get(), args.get(), kwargs.get());
    }
    // A byte width makes pyarrow's binary type fixed-size: 16 bytes, the length of a UUID.
    case DtypeKind::Uuid: return PyObject_CallMethod(pyarrow, "binary", "i", 16);
    case DtypeKind::SmallInt: {
      static const char* const kNames[] = {"int8", "int16", "int32"};
      // The width is an index, not a byte count: 0 gives int8, 1 gives int16, 2 gives int32.
      // Larger values are held at 2 so the lookup stays inside the array.
      return PyObject_CallMethod(pyarrow, kNames[word.width() < 3 ? word.width() : 2], nullptr);
    }
    case DtypeKind::Float32: return PyObject_CallMethod(pyarrow, "float32", nullptr);
    case DtypeKind::Decimal:
      // The casts matter because "ii" reads two C ints from the variable arguments.
      return PyObject_CallMethod(pyarrow, "decimal128", "ii", static_cast<int>(word.precision()),
                                 static_cast<int>(word.scale()));
  }
  // Each case above returns, so this is reached only by a kind outside the listed ones, which is
  // then treated as text.
  return PyObject_CallMethod(pyarrow, "large_string", nullptr);
}

// The schema of a file without rows: one field per column from its declaration, or no column
// at all when nothing was declared.
PyObject* declared_schema(const WriterCall& call, const TableSpec& spec) {
  PyRef fields(PyList_New(0));
  if (!fields) return nullptr;
  // One declaration is enough to bring in all the columns, with words[i] belonging to
  // spec.columns[i]. With columns a and b and only a declared as Int64, the fields are a: int64
  // and b: large_string.
  if (!spec.dtypes.empty()) {
    const std::vector<DtypeWord> words = column_dtypes(spec);
    for (std::size_t i = 0; i < spec.columns.size(); ++i) {
      PyRef type(declared_type(call.pyarrow.get(), words[i]));
      if (!type) return nullptr;
      PyRef field(PyObject_CallMethod(call.pyarrow.get(), "field", "s#O",
                                      spec.columns[i].name.data(),
                                      static_cast<Py_ssize_t>(spec.columns[i].name.size()),
                                      type.get()));
      if (!field || PyList_Append(fields.get(), field.get()) < 0) return nullptr;
    }
  }
  return PyObject_CallMethod(call.pyarrow.get(), "schema", "O", fields.get());
}

// Creates pyarrow's writer on the path and returns a new reference to it. Path and schema go by
// position; the one option goes by keyword, since its name differs between the formats.
PyObject* open_writer(const WriterCall& call, PyObject* schema) {
  const char* class_name = call.format == FileFormat::Parquet ? "ParquetWriter" : "CSVWriter";
  const char* option_name = call.format == FileFormat::Parquet ? "compression" : "write_options";
  PyRef writer_class(PyObject_GetAttrString(call.format_module.get(), class_name));
  PyRef args(PyTuple_Pack(2, call.path.get(), schema));
  PyRef kwargs(Py_BuildValue("{s:O}", option_name, call.writer_options.get()));
  if (!writer_class || !args || !kwargs) return nullptr;
  return PyObject_Call(writer_class.get(), args.get(), kwargs.get());
}

// The batch in the file's schema: as it is when the schemas are equal, else cast to it, or the
// drift ValueError when pyarrow cannot cast it.
PyObject* in_file_schema(PyObject* batch, PyObject* file_schema) {
  PyRef schema(PyObject_GetAttrString(batch, "schema"));
  if (!schema) return nullptr;
  const int equal = PyObject_RichCompareBool(schema.get(), file_schema, Py_EQ);
  if (equal < 0) return nullptr;
  // A new reference, so that the caller owns the result in the same way whether it is the original
  // batch or a cast one.
  if (equal == 1) return Py_NewRef(batch);
  PyObject* cast = PyObject_CallMethod(batch, "cast", "O", file_schema);
  if (cast != nullptr) return cast;
  // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead of
  // being reported as schema drift.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  // Fetching clears the pending error, which lets PyObject_Str run, and normalizing makes value an
  // exception instance whose text can be quoted in the new message.
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  PyRef owned_type(type), owned_value(value), owned_traceback(traceback);
  PyRef text(value != nullptr ? PyObject_Str(value) : nullptr);
  if (!text) return nullptr;
  std::optional<std::string> error = utf8_of(text.get());
  if (!error) return nullptr;
  raise_with_message(PyExc_ValueError,
                     fmt::format("a later chunk's inferred schema is incompatible with the "
                                 "file's ({}); declare dtypes= to hold one schema across the "
                                 "whole stream",
                                 *error));
  return nullptr;
}

// The file, opened at the first chunk with that chunk's schema, which every later chunk is
// cast to.
class ChunkWriter {
 public:
  explicit ChunkWriter(const WriterCall& call) : call_(call) {}

  // Writes one chunk; false with an exception set.
  bool write(ExtractedTable chunk) {
    // Read before the chunk is moved into record_batch_of; the count is added to total_ only once
    // pyarrow has accepted the batch.
    const std::uint64_t rows = chunk.rows;
    PyRef batch(record_batch_of(call_, std::move(chunk)));
    if (!batch) return false;
    if (!writer_) {
      file_schema_ = PyRef(PyObject_GetAttrString(batch.get(), "schema"));
      if (!file_schema_) return false;
      writer_ = PyRef(open_writer(call_, file_schema_.get()));
      if (!writer_) return false;
    } else {
      // The old batch stays alive until in_file_schema has returned, because the assignment
      // happens after the call.
      batch = PyRef(in_file_schema(batch.get(), file_schema_.get()));
      if (!batch) return false;
    }
    const char* method = call_.format == FileFormat::Parquet ? "write_batch" : "write";
    PyRef written(PyObject_CallMethod(writer_.get(), method, "O", batch.get()));
    if (!written) return false;
    total_ += rows;
    return true;
  }

  // Closes the file (when no chunk came, it still exists, with the declared schema) and
  // returns the row count, or null with an exception set.
  PyObject* close(const TableSpec& spec) {
    if (!writer_) {
      PyRef schema(declared_schema(call_, spec));
      if (!schema) return nullptr;
      writer_ = PyRef(open_writer(call_, schema.get()));
      if (!writer_) return nullptr;
    }
    // A failed close gives no row count: a parquet file gets its footer only here, and without it
    // cannot be read.
    PyRef closed(PyObject_CallMethod(writer_.get(), "close", nullptr));
    if (!closed) return nullptr;
    return PyLong_FromUnsignedLongLong(total_);
  }

  // Closes what was written so that the file can be written again from the start; false with
  // an exception set.
  bool discard() {
    // Without a writer no chunk opened the file, so there is nothing to close.
    if (!writer_) return true;
    PyRef closed(PyObject_CallMethod(writer_.get(), "close", nullptr));
    // Dropped even when the close failed. total_ is not reset, so the rewrite needs a fresh
    // ChunkWriter, as write_chunks creates, or the discarded rows would be counted twice.
    writer_ = PyRef();
    return static_cast<bool>(closed);
  }

 private:
  const WriterCall& call_;
  PyRef writer_;
  PyRef file_schema_;
  std::uint64_t total_ = 0;
};

// Streams every chunk of the run into the writer; returns the row count, or null with an
// exception set.
PyObject* write_chunks(const WriterCall& call, TableRequest& request, TableRun& run) {
  ChunkWriter writer(call);
  for (;;) {
    // Checked once per chunk, so Ctrl-C ends a long write between two chunks.
    if (PyErr_CheckSignals() < 0) return nullptr;
    auto chunk = next_chunk(run);
    if (!chunk) {
      raise_run_failure(chunk.error(), run.reader(), request.use_float);
      return nullptr;
    }
    // Two levels of result: the outer one failing is an error, handled above, while an empty inner
    // one is the normal end of the table.
    if (!*chunk) break;
    if (!writer.write(std::move(**chunk))) return nullptr;
  }
  return writer.close(request.spec);
}

// The chunks of a ranged run, written in order by the calling thread with the lock taken.
class RangedChunks final : public TableBatchConsumer {
 public:
  explicit RangedChunks(ChunkWriter& writer) : writer_(writer) {}
  bool take(ExtractedTable batch, RangeRunControl& control) override {
    bool written = false;
    // The write calls into Python, so it runs under the lock, and its outcome is carried out
    // through the captured flag. On false the exception stays set, and write_in_ranges returns
    // null for it.
    control.with_lock([&] { written = writer_.write(std::move(batch)); });
    return written;
  }

 private:
  ChunkWriter& writer_;
};

// The write over the input's parallel ranges: the row count or null with an exception set, or
// nothing when the serial run must write the file again from the start.
std::optional<PyObject*> write_in_ranges(const WriterCall& call, const TableRequest& request,
                                         const BatchedStart& start, std::uint64_t batch_rows) {
  const PlannedRanges& ranged = *start.ranged->planned;
  ChunkWriter writer(call);
  RangedChunks consumer(writer);
  InterpreterSignalHost host;
  RangedRunOptions options;
  // No more workers than ranges: 8 workers over 3 ranges become 3.
  options.worker_count = static_cast<std::size_t>(
      std::min<std::uint64_t>(start.ranged->workers, ranged.range_count()));
  auto end = table_batches_in_ranges(request.spec, ranged.input(), ranged.starts(), batch_rows,
                                     nullptr, consumer, host, options);
  if (!end) {
    raise_ranged_failure(end.error());
    return nullptr;
  }
  if (end->stopped) return nullptr;  // the writer's exception
  if (end->error) {
    // No reader is passed, as this path has no TableRun of its own to take one from.
    raise_run_failure(*end->error, nullptr, request.use_float);
    return nullptr;
  }
  // Reached only when neither the consumer nor the run failed. The file is complete unless the run
  // gave way, in which case the chunks already written are abandoned.
  if (!end->gave_way) return writer.close(request.spec);
  if (!writer.discard()) return nullptr;
  return std::nullopt;
}

// Both writers: the import, then the arguments, then the run.
PyObject* write_table(WriterCall& call, const char* function, PyObject* args, PyObject* kwargs) {
  const bool parquet = call.format == FileFormat::Parquet;
  // The two keyword lists differ only in their last entry, so one format string and one set of
  // output pointers serve both.
  static const char* parquet_keywords[] = {"source",     "path",     "rows",  "columns",
                                           "dtypes",     "batch_rows", "on_multi", "limit",
                                           "mode",       "compression", nullptr};
  static const char* csv_keywords[] = {"source",     "path",     "rows",  "columns",
                                       "dtypes",     "batch_rows", "on_multi", "limit",
                                       "mode",       "include_header", nullptr};
  // Comes before parsing, so a missing pyarrow is reported ahead of bad arguments; the CSV branch
  // below also needs format_module.
  if (!import_modules(call, function)) return nullptr;
  TableRequest request;
  TableRequestObjects objects;
  PyObject* batch_rows_object = nullptr;
  PyObject* path = nullptr;
  PyObject* format_option = nullptr;
  // Four required arguments, then six that are optional and, because of the $, keyword-only. The
  // text after the colon is the function name Python puts in its argument errors.
  const std::string format = std::string("OOOO|$OOOOOO:") + function;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, format.c_str(),
          const_cast<char**>(parquet ? parquet_keywords : csv_keywords), &request.source,
          &path, &objects.rows, &objects.columns, &objects.dtypes, &batch_rows_object,
          &objects.on_multi, &objects.limit, &objects.mode, &format_option)) {
    return nullptr;
  }
  call.path = PyRef(path_text(path, "path"));
  if (!call.path) return nullptr;
  if (parquet) {
    std::optional<std::string> compression;
    // Called for its check alone: the converted text is not used, and the caller's own object goes
    // to pyarrow. Both None and an omitted argument select zstd.
    if (!convert_optional_text(format_option, "compression", compression)) return nullptr;
    call.writer_options = format_option != nullptr && format_option != Py_None
                              ? PyRef::borrow(format_option)
                              : PyRef(PyUnicode_FromString("zstd"));
  } else {
    bool include_header = true;
    if (!convert_flag(format_option, "include_header", include_header)) return nullptr;
    PyRef options_class(PyObject_GetAttrString(call.format_module.get(), "WriteOptions"));
    PyRef no_args(PyTuple_New(0));
    PyRef options_kwargs(
        Py_BuildValue("{s:O}", "include_header", include_header ? Py_True : Py_False));
    if (!options_class || !no_args || !options_kwargs) return nullptr;
    call.writer_options =
        PyRef(PyObject_Call(options_class.get(), no_args.get(), options_kwargs.get()));
  }
  // One check for both branches, since creating the default string or the WriteOptions object can
  // fail.
  if (!call.writer_options) return nullptr;
  std::uint64_t batch_rows = kDefaultBatchRows;
  if (!read_batch_rows(batch_rows_object, batch_rows)) return nullptr;
  if (!read_table_request(objects, request)) return nullptr;
  BatchedStart start = start_batched_run_or_ranges(request, batch_rows, kWriterSplit);
  // The serial run is required even when ranges are planned, because it is the fallback if they
  // give way.
  if (!start.run) return nullptr;
  if (start.ranged) {
    std::optional<PyObject*> written = write_in_ranges(call, request, start, batch_rows);
    // This tests the optional, not the pointer in it: a null inside is a failure with its
    // exception set and is returned, while an empty optional falls through to the serial run.
    if (written) return *written;
    // Only the serial run can tell the answer: it writes the file again from the start.
  }
  return write_chunks(call, request, *start.run);
}

PyObject* write_parquet_function(PyObject*, PyObject* args, PyObject* kwargs) {
  // Lives on this stack frame until write_table returns, which covers the reference held by
  // ChunkWriter.
  WriterCall call;
  call.format = FileFormat::Parquet;
  return write_table(call, "write_parquet", args, kwargs);
}

PyObject* write_csv_function(PyObject*, PyObject* args, PyObject* kwargs) {
  WriterCall call;
  call.format = FileFormat::Csv;
  return write_table(call, "write_csv", args, kwargs);
}

// Static storage is needed because a Python function object keeps a pointer to its PyMethodDef. In
// the doc text, the part before the "--" line is what CPython exposes as the signature, so it has
// to agree with the keyword list and defaults in write_table.
PyMethodDef write_parquet_method = {
    "write_parquet",
    keywords_function(guarded<write_parquet_function>),
    METH_VARARGS | METH_KEYWORDS,
    "write_parquet(source, path, rows, columns, *, dtypes=None, batch_rows=65536, "
    "on_multi=\"error\", limit=None, mode=None, compression=\"zstd\")\n--\n\n"
    "Extract a table as table() does and stream it into a parquet file through "
    "pyarrow.parquet.ParquetWriter, a chunk of batch_rows rows at a time, so memory stays "
    "bounded by one chunk. The first chunk's schema is the file's; a later chunk whose inferred "
    "types differ is cast to it, or refused (declare dtypes to hold one schema). Returns the "
    "number of rows written."};

PyMethodDef write_csv_method = {
    "write_csv",
    keywords_function(guarded<write_csv_function>),
    METH_VARARGS | METH_KEYWORDS,
    "write_csv(source, path, rows, columns, *, dtypes=None, batch_rows=65536, "
    "on_multi=\"error\", limit=None, mode=None, include_header=True)\n--\n\n"
    "Like write_parquet(), into a CSV file through pyarrow.csv.CSVWriter; nulls become empty "
    "fields. Returns the number of rows written."};

}  // namespace

// Gives other sources access to the entry, which itself has internal linkage; the pointer is to
// static data and must not be freed.
PyMethodDef* write_parquet_def() { return &write_parquet_method; }
PyMethodDef* write_csv_def() { return &write_csv_method; }

}  // namespace jolvan::python
