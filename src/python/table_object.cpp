/*
 * Wraps an extracted table in a Python object and converts it to dicts, pandas, polars, pyarrow or
 * an Arrow stream. The methods that convert or export take a Borrow first, so Python code run in
 * the middle of one cannot enter another, and then check that the columns are still there. The
 * consuming adapters mark the table as consumed before they move out the first column, then
 * convert and free one column at a time. The plain getters, len() and repr() take no Borrow and go
 * on working during and after a conversion, because names, row count and column slots stay in
 * place.
 */
#include "python/table_object.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "arrow_ffi/export_column.h"
#include "arrow_ffi/record_batch.h"
#include "table/column_head.h"
#include "text/quoted.h"
#include "python/arrow_column.h"
#include "python/arrow_stream.h"
#include "python/column_to_python.h"
#include "python/errors.h"
#include "python/guarded.h"
#include "python/html_repr.h"
#include "python/py_ref.h"
#include "python/state_object.h"

namespace jolvan::python {
namespace {

constexpr const char* kConsumedMessage =
    "this Table's columns have already been converted. A conversion frees each column as it "
    "goes, to keep peak memory down, so it can only be attempted once \u2014 even a conversion "
    "that failed partway has freed the columns it reached. Keep the result of the first "
    "successful call";

// The state inside each Table object. `consumed` goes from false to true once and is not set back,
// even when the conversion fails, since columns may already be gone by then.
struct TableData {
  ExtractedTable table;
  bool use_float = false;
  bool consumed = false;
  // Set while a method holds the table, so that Python code it calls cannot reenter it.
  bool in_call = false;
};

TableData& data_of(PyObject* self) { return state_of<TableData>(self); }

// Bytes that are not valid UTF-8 become U+FFFD instead of raising, so an odd column name cannot
// make the getters or repr() fail with a decoding error.
PyObject* text_object(std::string_view text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// Holds the table for the duration of a method call.
class Borrow {
 public:
  // When the table is already held, `admitted_` stays false and the destructor leaves the flag
  // alone. Otherwise the refused inner call would clear the mark of the outer call that is still
  // running. Callers must test admitted() before they touch the columns.
  explicit Borrow(TableData& data) : data_(data) {
    if (data.in_call) {
      raise_with_message(PyExc_RuntimeError, "Already borrowed: this Table is in use by another call");
      return;
    }
    data.in_call = true;
    admitted_ = true;
  }
  ~Borrow() {
    if (admitted_) data_.in_call = false;
  }
  Borrow(const Borrow&) = delete;
  Borrow& operator=(const Borrow&) = delete;
  bool admitted() const { return admitted_; }

 private:
  TableData& data_;
  bool admitted_ = false;
};

bool check_available(const TableData& data) {
  if (!data.consumed) return true;
  raise_with_message(PyExc_RuntimeError, kConsumedMessage);
  return false;
}

// The column moved out of the table; an empty Mixed column stays in its place.
ColumnData take_column(TableData& data, std::size_t index) {
  ColumnData taken = std::move(data.table.columns[index]);
  // The slot is refilled rather than erased, so names and columns keep the same length and the
  // getters can still index both after a conversion. `table.rows` is a separate count and keeps
  // its value.
  data.table.columns[index] = absent_column(0);
  return taken;
}

// Returns a new reference, or null with an ImportError that names the adapter and the module,
// whatever made the import fail.
PyObject* import_adapter_module(const char* module, const char* adapter) {
  PyObject* imported = PyImport_ImportModule(module);
  if (imported == nullptr) {
    raise_with_message(PyExc_ImportError,
                       fmt::format("{}() needs {} installed; use to_dict() for a plain dict of "
                                   "lists",
                                   adapter, module));
  }
  return imported;
}

// ---- Attributes -------------------------------------------------------------------------------

PyObject* table_n_rows(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(data_of(self).table.rows);
}

Py_ssize_t table_len(PyObject* self) {
  const std::uint64_t rows = data_of(self).table.rows;
  // Python sizes are signed, so a count above PY_SSIZE_T_MAX would turn negative in the cast. -1
  // with an exception set is how a length slot reports failure.
  if (rows > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    raise_with_message(PyExc_OverflowError, "the table has more rows than a Python size holds");
    return -1;
  }
  return static_cast<Py_ssize_t>(rows);
}

PyObject* table_names(PyObject* self, void*) {
  const ExtractedTable& table = data_of(self).table;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(table.names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    PyObject* name = text_object(table.names[i]);
    if (name == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to `name`, so it must not be released here. On an
    // early return the PyRef frees the list, whose unfilled slots are null, which a list allows.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), name);
  }
  return list.release();
}

PyObject* table_dtypes(PyObject* self, void*) {
  const ExtractedTable& table = data_of(self).table;
  PyRef list(PyList_New(static_cast<Py_ssize_t>(table.names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    PyRef name(text_object(table.names[i]));
    PyRef type(text_object(column_type_name(table.columns[i])));
    if (!name || !type) return nullptr;
    // PyTuple_Pack takes references of its own, so `name` and `type` still give theirs back at the
    // end of each round, while the list takes over the one to `pair`.
    PyObject* pair = PyTuple_Pack(2, name.get(), type.get());
    if (pair == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return list.release();
}

PyObject* table_bytes_covered(PyObject* self, void*) {
  const std::optional<std::uint64_t>& covered = data_of(self).table.bytes_covered;
  if (!covered) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*covered);
}

// Two columns a and b of types T and U under a limit read as "Table(5 rows, [a:T, b:U], stopped at
// byte 120)"; the last part is left out when `bytes_covered` is empty.
PyObject* table_repr(PyObject* self) {
  const ExtractedTable& table = data_of(self).table;
  std::string columns;
  for (std::size_t i = 0; i < table.names.size(); ++i) {
    if (i > 0) columns += ", ";
    columns += table.names[i] + ":" + std::string(column_type_name(table.columns[i]));
  }
  std::string text = fmt::format("Table({} rows, [{}]", table.rows, columns);
  if (table.bytes_covered) text += fmt::format(", stopped at byte {}", *table.bytes_covered);
  text += ")";
  return text_object(text);
}

// ---- Adapters ---------------------------------------------------------------------------------

PyObject* table_column(PyObject* self, PyObject* name) {
  // Converts from a reference to the stored column instead of moving it out, so the same column
  // can be asked for again and the table stays convertible.
  TableData& data = data_of(self);
  Borrow borrow(data);
  if (!borrow.admitted() || !check_available(data)) return nullptr;
  if (!PyUnicode_Check(name)) {
    raise_with_message(PyExc_TypeError, "column() takes a column name (str)");
    return nullptr;
  }
  Py_ssize_t size = 0;
  // The bytes belong to the str object and live as long as `name` does. The call fails for a str
  // with no UTF-8 form, such as one with a lone surrogate, and that exception is passed on.
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  if (utf8 == nullptr) return nullptr;
  const std::string_view wanted(utf8, static_cast<std::size_t>(size));
  for (std::size_t i = 0; i < data.table.names.size(); ++i) {
    if (data.table.names[i] == wanted) return column_to_python(data.table.columns[i], data.use_float);
  }
  raise_with_message(PyExc_ValueError, fmt::format("no column named {}", quoted(wanted)));
  return nullptr;
}

// Converts every column in order with `convert(name, column)` into a dict under its name.
template <typename Convert>
PyObject* consume_into_dict(TableData& data, Convert convert) {
  // Set before anything can fail, so a second attempt is refused rather than run over slots that
  // are already emptied.
  data.consumed = true;
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (std::size_t i = 0; i < data.table.columns.size(); ++i) {
    const std::string& name = data.table.names[i];
    // The column moves into the converter's own parameter and is freed with it unless the
    // converter moves it on. A large table is therefore not held in both forms at once.
    PyRef converted(convert(name, take_column(data, i)));
    PyRef key(text_object(name));
    if (!converted || !key) return nullptr;
    // A repeated name overwrites the earlier entry: columns a, a leave one key a holding the
    // second column.
    if (PyDict_SetItem(dict.get(), key.get(), converted.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* table_to_dict(PyObject* self, PyObject*) {
  TableData& data = data_of(self);
  Borrow borrow(data);
  if (!borrow.admitted() || !check_available(data)) return nullptr;
  return consume_into_dict(data, [&](const std::string&, ColumnData column) {
    return column_to_python(column, data.use_float);
  });
}

PyObject* table_to_pandas(PyObject* self, PyObject*) {
  TableData& data = data_of(self);
  Borrow borrow(data);
  if (!borrow.admitted()) return nullptr;
  // The import comes before the consumed check and before a column is moved, so a missing pandas
  // leaves the table free for another adapter. The borrow is already held, because importing runs
  // Python code.
  PyRef pandas(import_adapter_module("pandas", "to_pandas"));
  if (!pandas || !check_available(data)) return nullptr;
  // The names are passed as columns= beside the dict, which fixes the frame's column order to the
  // table's.
  PyRef names(table_names(self, nullptr));
  if (!names) return nullptr;
  PyRef columns(consume_into_dict(data, [&](const std::string&, ColumnData column) {
    return column_to_pandas(pandas.get(), column, data.use_float);
  }));
  if (!columns) return nullptr;
  PyRef frame_class(PyObject_GetAttrString(pandas.get(), "DataFrame"));
  PyRef args(PyTuple_Pack(1, columns.get()));
  PyRef kwargs(Py_BuildValue("{s:O}", "columns", names.get()));
  if (!frame_class || !args || !kwargs) return nullptr;
  return PyObject_Call(frame_class.get(), args.get(), kwargs.get());
}

PyObject* table_to_polars(PyObject* self, PyObject*) {
  TableData& data = data_of(self);
  Borrow borrow(data);
  if (!borrow.admitted()) return nullptr;
  PyRef polars(import_adapter_module("polars", "to_polars"));
  if (!polars || !check_available(data)) return nullptr;
  // Both attributes are looked up before the columns are consumed, so a failure here costs
  // nothing.
  PyRef series_class(PyObject_GetAttrString(polars.get(), "Series"));
  PyRef object_dtype(PyObject_GetAttrString(polars.get(), "Object"));
  if (!series_class || !object_dtype) return nullptr;
  PyRef series(consume_into_dict(data, [&](const std::string& name, ColumnData column) -> PyObject* {
    PyRef name_object(text_object(name));
    if (!name_object) return nullptr;
    // Mixed columns have no Arrow type, so they go through a list of Python objects and an
    // explicit Object dtype.
    if (column.kind == ColumnKind::Mixed) {
      PyRef values(column_to_python(column, data.use_float));
      if (!values) return nullptr;
      PyRef args(PyTuple_Pack(2, name_object.get(), values.get()));
      PyRef kwargs(Py_BuildValue("{s:O,s:O}", "dtype", object_dtype.get(), "strict", Py_False));
      if (!args || !kwargs) return nullptr;
      return PyObject_Call(series_class.get(), args.get(), kwargs.get());
    }
    // Moving the column hands its buffers to the Arrow object, so `column` must not be read after
    // this line.
    PyRef arrow_column(arrow_column_of(name, std::move(column)));
    if (!arrow_column) return nullptr;
    return PyObject_CallFunctionObjArgs(series_class.get(), name_object.get(), arrow_column.get(),
                                        nullptr);
  }));
  if (!series) return nullptr;
  // The "O" format passes the dict as the single argument; a tuple in its place would be unpacked
  // into several.
  return PyObject_CallMethod(polars.get(), "DataFrame", "O", series.get());
}

PyObject* table_to_arrow(PyObject* self, PyObject*) {
  TableData& data = data_of(self);
  Borrow borrow(data);
  if (!borrow.admitted()) return nullptr;
  PyRef pyarrow(import_adapter_module("pyarrow", "to_arrow"));
  if (!pyarrow || !check_available(data)) return nullptr;
  // This adapter does not go through consume_into_dict(), so it sets the mark itself. It collects
  // the arrays in a list matched to the names by position, which keeps columns with equal names
  // apart.
  data.consumed = true;
  PyRef names(table_names(self, nullptr));
  PyRef arrays(PyList_New(0));
  if (!names || !arrays) return nullptr;
  for (std::size_t i = 0; i < data.table.columns.size(); ++i) {
    PyRef array(pyarrow_array_of(pyarrow.get(), data.table.names[i], take_column(data, i)));
    if (!array || PyList_Append(arrays.get(), array.get()) < 0) return nullptr;
  }
  PyRef table_class(PyObject_GetAttrString(pyarrow.get(), "Table"));
  if (!table_class) return nullptr;
  PyRef from_arrays(PyObject_GetAttrString(table_class.get(), "from_arrays"));
  PyRef args(PyTuple_Pack(1, arrays.get()));
  PyRef kwargs(Py_BuildValue("{s:O}", "names", names.get()));
  if (!from_arrays || !args || !kwargs) return nullptr;
  return PyObject_Call(from_arrays.get(), args.get(), kwargs.get());
}

// The stream of a Table: one batch, copied from the columns when the consumer reads it, so
// that the table stays convertible and may be opened more than once (duckdb reads the schema
// through one stream and the rows through another).
class TableStream final : public BatchProducer {
 public:
  // Takes over both the table reference and the schema; the destructor releases the schema.
  TableStream(PyRef table, ArrowSchema schema) : table_(std::move(table)), schema_(schema) {}
  // The consumer may drop the stream on a thread that does not hold the interpreter lock. The
  // reference is emptied inside the body because members are destroyed after it, when `lock` is
  // already gone.
  ~TableStream() override {
    const InterpreterLock lock;
    table_ = PyRef();
    schema_.release(&schema_);
  }
  // A copy would release the same schema a second time.
  TableStream(const TableStream&) = delete;
  TableStream& operator=(const TableStream&) = delete;

  std::expected<const ArrowSchema*, std::string> schema() override { return &schema_; }

  std::expected<void, std::string> next(ArrowArray& batch) override {
    const InterpreterLock lock;
    // Returning with `batch` left unfilled is the end of the stream.
    if (served_) return {};
    // Set ahead of the checks, so one stream makes one attempt: a call after a failed one gets the
    // end, not a retry.
    served_ = true;
    TableData& data = data_of(table_.get());
    if (data.in_call) return std::unexpected("the Table is in use by another call");
    // The borrow taken when the stream was opened ended with that call, so the table may have been
    // converted, or be in the middle of it, by the time the consumer reads. Both states are tested
    // again here.
    if (data.consumed) return std::unexpected(kConsumedMessage);
    std::vector<ColumnData> copies;
    for (const ColumnData& column : data.table.columns) {
      // A head as long as the table is a full copy, which the export can then consume while the
      // table keeps its own columns.
      copies.push_back(column_head(column, data.table.rows));
    }
    auto exported = export_record_batch(data.table.names, std::move(copies), data.table.rows);
    if (!exported) return std::unexpected(std::move(exported.error()));
    // The export makes a schema along with the array. The stream already offers its own, so this
    // one is released, while the array passes to the consumer with the duty to release it.
    exported->schema.release(&exported->schema);
    batch = exported->array;
    return {};
  }

 private:
  PyRef table_;
  ArrowSchema schema_;
  bool served_ = false;
};

PyObject* table_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"requested_schema", nullptr};
  PyObject* requested_schema = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                   const_cast<char**>(keywords), &requested_schema)) {
    return nullptr;
  }
  TableData& data = data_of(self);
  Borrow borrow(data);
  if (!borrow.admitted() || !check_available(data)) return nullptr;
  // Built while opening, so a column without an Arrow type raises ValueError here and not later
  // inside the consumer.
  auto schema = record_batch_schema(data.table.names, data.table.columns);
  if (!schema) {
    raise_with_message(PyExc_ValueError, schema.error());
    return nullptr;
  }
  return stream_capsule(std::make_unique<TableStream>(PyRef::borrow(self), *schema));
}

// How many rows the notebook form shows.
constexpr std::uint64_t kPreviewRows = 10;

// The first rows of a column as a list, None in null rows (where column() gives floats NaN).
PyObject* preview_column(const ColumnData& head, bool use_float) {
  PyRef converted(column_to_python(head, use_float));
  if (!converted) return nullptr;
  // The conversion may give a numpy array, which cannot hold None among floats; a new list can be
  // changed freely.
  PyRef list(PySequence_List(converted.get()));
  if (!list) return nullptr;
  if (head.kind == ColumnKind::Float || head.kind == ColumnKind::Float32) {
    for (std::uint64_t row = 0; row < head.rows; ++row) {
      // Validity decides, not the value: a NaN stored in a valid row stays NaN, and only null rows
      // become None. PyList_SetItem drops the old item and takes over the new reference to None.
      if (head.validity.is_valid(row)) continue;
      if (PyList_SetItem(list.get(), static_cast<Py_ssize_t>(row), Py_NewRef(Py_None)) < 0) {
        return nullptr;
      }
    }
  }
  return list.release();
}

PyObject* table_repr_html(PyObject* self, PyObject*) {
  TableData& data = data_of(self);
  Borrow borrow(data);
  if (!borrow.admitted()) return nullptr;
  // The first rows of each column, converted as column() would; None once the columns are gone.
  PyRef preview = PyRef::borrow(Py_None);
  if (!data.consumed) {
    // Only the heads are converted: a table of a million rows turns at most 10 values per column
    // into Python objects.
    preview = list_of(data.table.columns, [&](const ColumnData& column) {
      return preview_column(column_head(column, kPreviewRows), data.use_float);
    });
    if (!preview) return nullptr;
  }
  // The renderer receives the Table while it is still borrowed. It can use the getters, len() and
  // repr(), but column() or a conversion would raise "Already borrowed", which is why the preview
  // is passed along ready-made.
  PyRef args(PyTuple_Pack(2, self, preview.get()));
  if (!args) return nullptr;
  return render_html("table_html", args.get());
}

// The null entry ends the array and must stay last. METH_NOARGS functions still receive a second
// argument, always null, hence their unnamed parameter.
PyMethodDef table_methods[] = {
    {"column", guarded<table_column>, METH_O,
     "column($self, name)\n--\n\n"
     "One column as Python data: a numpy array for numbers without nulls (when numpy is "
     "installed), otherwise a list with None for null rows. Does not consume the table; with "
     "duplicate names the first column wins."},
    {"to_dict", guarded<table_to_dict>, METH_NOARGS,
     "to_dict($self)\n--\n\n"
     "{name: column} with each column as column() gives it. Consumes the table: every column is "
     "freed as it is converted, so the table converts only once."},
    {"to_pandas", guarded<table_to_pandas>, METH_NOARGS,
     "to_pandas($self)\n--\n\n"
     "A pandas.DataFrame: integers with nulls as nullable Int64, small integers as Int8/16/32, "
     "timestamps as UTC datetimes with NaT for nulls. Consumes the table."},
    {"to_polars", guarded<table_to_polars>, METH_NOARGS,
     "to_polars($self)\n--\n\n"
     "A polars.DataFrame built from the Arrow buffers of the columns without copying them; a "
     "column of mixed types becomes an Object series. Consumes the table."},
    {"to_arrow", guarded<table_to_arrow>, METH_NOARGS,
     "to_arrow($self)\n--\n\n"
     "A pyarrow.Table built from the columns' buffers through the Arrow C data interface. A "
     "column of mixed types has no Arrow type and raises ValueError. Consumes the table."},
    {"_repr_html_", guarded<table_repr_html>, METH_NOARGS,
     "_repr_html_($self)\n--\n\n"
     "The notebook form: the first rows under the column names and types, and the table's "
     "size. Does not consume the table."},
    {"__arrow_c_stream__", keywords_function(guarded<table_arrow_c_stream>),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "The table as an Arrow C stream of one record batch, in a PyCapsule named "
     "\"arrow_array_stream\": pyarrow.RecordBatchReader.from_stream(t), polars.DataFrame(t) and "
     "duckdb read it directly. requested_schema is accepted and ignored: each column type has "
     "exactly one layout, and consumers cast as they see fit. A column of mixed types has no "
     "Arrow type and raises ValueError. Does not consume the table: the batch is a copy made "
     "when the consumer reads it."},
    {nullptr, nullptr, 0, nullptr},
};

// With no setters, assigning to these attributes raises AttributeError. They take no Borrow, so a
// new getter here must not depend on columns that a running conversion may have emptied.
PyGetSetDef table_getset[] = {
    {"n_rows", guarded<table_n_rows>, nullptr, "The number of rows; every column has this many.", nullptr},
    {"names", guarded<table_names>, nullptr, "The column names, in column order.", nullptr},
    {"dtypes", guarded<table_dtypes>, nullptr,
     "(name, type) for each column in order; after a conversion every type reads \"object\".",
     nullptr},
    {"bytes_covered", guarded<table_bytes_covered>, nullptr,
     "How many bytes of the source the table covers: None when the source was read to its end, "
     "a number when a limit stopped the scan.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot table_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "An extracted table of named columns, all the same length. It holds the "
                    "neutral result rather than a dataframe: convert it with an adapter "
                    "(to_pandas(), to_polars(), to_arrow(), to_dict()), where format-specific "
                    "options belong. The columns are readable with no dataframe library "
                    "installed.")},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<table_repr>)},
    {Py_sq_length, reinterpret_cast<void*>(guarded<table_len>)},
    {Py_tp_methods, table_methods},
    {Py_tp_getset, table_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state_object<TableData>)},
    {0, nullptr},
};

// Python code cannot call the type, so instances come from new_table_object(), which constructs
// the state that dealloc_state_object() later destroys. Without Py_TPFLAGS_BASETYPE the type
// cannot be subclassed either.
PyType_Spec table_spec = {
    "jolvan.Table",
    state_object_size<TableData>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    table_slots,
};

}  // namespace

PyTypeObject* table_type() {
  static HeapType type(table_spec);
  return type.get();
}

// Takes the table by value: callers move it in, and if the type or the object cannot be made, it
// is freed here and null is returned with the exception set.
PyObject* new_table_object(ExtractedTable table, bool use_float) {
  PyTypeObject* type = table_type();
  if (type == nullptr) return nullptr;
  TableData data;
  data.table = std::move(table);
  data.use_float = use_float;
  return new_state_object<TableData>(type, std::move(data));
}

}  // namespace jolvan::python
