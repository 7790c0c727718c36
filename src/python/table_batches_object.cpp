#include "python/table_batches_object.h"

#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "arrow_ffi/column_shape.h"
#include "arrow_ffi/record_batch.h"
#include "python/arrow_stream.h"
#include "python/py_ref.h"
#include "python/table_arguments.h"
#include "python/batched_table.h"
#include "python/errors.h"
#include "python/guarded.h"
#include "python/iterator_binding.h"
#include "python/state_object.h"
#include "python/table_object.h"

namespace jolvan::python {
namespace {

constexpr const char* kClassName = "TableBatches";

// The types every batch of the Arrow streams of one TableBatches has: those of the chunk that
// was next when the first stream was asked for.
struct StreamTypes {
  std::vector<ColumnShape> shapes;
  std::shared_ptr<ArrowSchema> schema;
};

struct TableBatchesData {
  std::unique_ptr<TableRun> run;  // null once exhausted
  bool use_float = false;
  IteratorBinding binding;
  // The chunk read ahead to fix the streams' types; iteration and streams take it first.
  std::optional<ExtractedTable> peeked;
  std::optional<StreamTypes> stream_types;
};

TableBatchesData& data_of(PyObject* self) { return state_of<TableBatchesData>(self); }

// One Arrow stream of the chunks: it reads them from the TableBatches it holds as the consumer
// asks, on whatever thread that is, with the interpreter lock held (the run may read a Python
// file and holds Python references) and one call at a time.
class BatchesStream final : public BatchProducer {
 public:
  BatchesStream(PyRef batches, ArrowSchema schema) : batches_(std::move(batches)), schema_(schema) {}
  ~BatchesStream() override {
    const InterpreterLock lock;
    batches_ = PyRef();
    schema_.release(&schema_);
  }
  BatchesStream(const BatchesStream&) = delete;
  BatchesStream& operator=(const BatchesStream&) = delete;

  std::expected<const ArrowSchema*, std::string> schema() override { return &schema_; }

  std::expected<void, std::string> next(ArrowArray& batch) override {
    const InterpreterLock lock;
    TableBatchesData& data = data_of(batches_.get());
    if (data.binding.in_call) return std::unexpected("the table batches are in use by another call");
    const IteratorHold hold(data.binding);
    auto chunk = next_table(data);
    if (!chunk) {
      data.run.reset();
      return std::unexpected(std::move(chunk.error()));
    }
    if (!*chunk) return {};
    ExtractedTable& table = **chunk;
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
      auto conformed = conform_column(table.names[i], table.columns[i], data.stream_types->shapes[i]);
      if (!conformed) {
        data.run.reset();
        return std::unexpected(std::move(conformed.error()));
      }
    }
    auto exported = export_record_batch(table.names, std::move(table.columns), table.rows);
    if (!exported) {
      data.run.reset();
      return std::unexpected(std::move(exported.error()));
    }
    exported->schema.release(&exported->schema);
    batch = exported->array;
    return {};
  }

 private:
  // The chunk read ahead, else the next one of the run; nothing at the end.
  static std::expected<std::optional<ExtractedTable>, std::string> next_table(TableBatchesData& data) {
    if (data.peeked) {
      std::optional<ExtractedTable> peeked = std::move(data.peeked);
      data.peeked.reset();
      return peeked;
    }
    if (!data.run) return std::nullopt;
    if (auto signal = pending_signal_text()) return std::unexpected(std::move(*signal));
    auto chunk = next_chunk(*data.run);  // scans with the lock released
    drop_exception();
    if (!chunk) return std::unexpected(chunk.error().display());
    if (!*chunk) data.run.reset();
    return std::move(*chunk);
  }

  PyRef batches_;
  ArrowSchema schema_;
};

// Fixes the streams' types from the chunk read ahead, reading it first when there is none (an
// empty batch stands in when the source has no row left). False with an exception set on
// failure: a failed read ends the iterator, as in __next__; a chunk without an Arrow type stays
// for iteration.
bool fix_stream_types(TableBatchesData& data) {
  std::optional<ExtractedTable> empty;
  if (!data.peeked) {
    auto chunk = next_chunk(*data.run);
    if (!chunk) {
      raise_run_failure(chunk.error(), data.run->reader(), data.use_float);
      data.run.reset();
      return false;
    }
    if (*chunk) {
      data.peeked = std::move(**chunk);
    } else {
      auto finished = data.run->finish_batch();
      data.run.reset();
      if (!finished) {
        raise_run_error(finished.error(), data.use_float);
        return false;
      }
      empty = std::move(*finished);
    }
  }
  const ExtractedTable& table = data.peeked ? *data.peeked : *empty;
  auto schema = record_batch_schema(table.names, table.columns);
  if (!schema) {
    raise_with_message(PyExc_ValueError, schema.error());
    return false;
  }
  StreamTypes types;
  for (const ColumnData& column : table.columns) types.shapes.push_back(shape_of(column));
  types.schema = std::shared_ptr<ArrowSchema>(new ArrowSchema(*schema), [](ArrowSchema* held) {
    held->release(held);
    delete held;
  });
  data.stream_types = std::move(types);
  return true;
}

PyObject* batches_iter(PyObject* self) {
  if (!on_owner_thread(data_of(self).binding, kClassName)) return nullptr;
  return Py_NewRef(self);
}

PyObject* batches_next(PyObject* self) {
  TableBatchesData& data = data_of(self);
  IteratorCall call(data.binding, kClassName);
  if (!call.admitted()) return nullptr;
  if (data.peeked) {
    ExtractedTable peeked = std::move(*data.peeked);
    data.peeked.reset();
    return new_table_object(std::move(peeked), data.use_float);
  }
  // Null without an exception ends the iteration.
  if (!data.run) return nullptr;
  if (PyErr_CheckSignals() < 0) return nullptr;
  auto chunk = next_chunk(*data.run);
  if (!chunk) {
    raise_run_failure(chunk.error(), data.run->reader(), data.use_float);
    data.run.reset();
    return nullptr;
  }
  if (!*chunk) {
    data.run.reset();
    return nullptr;
  }
  return new_table_object(std::move(**chunk), data.use_float);
}

PyObject* batches_arrow_c_stream(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"requested_schema", nullptr};
  PyObject* requested_schema = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_stream__",
                                   const_cast<char**>(keywords), &requested_schema)) {
    return nullptr;
  }
  TableBatchesData& data = data_of(self);
  // Not bound to the creating thread, unlike iteration: consumers such as duckdb open the
  // stream from threads of their own. A call still holds the iterator exclusively.
  if (data.binding.in_call) {
    raise_with_message(PyExc_RuntimeError,
                       std::string(kClassName) + " is already in use by another call");
    return nullptr;
  }
  const IteratorHold hold(data.binding);
  if (!data.stream_types) {
    if (!data.run && !data.peeked) {
      raise_with_message(PyExc_RuntimeError,
                         "these table batches have already been read to the end");
      return nullptr;
    }
    if (!fix_stream_types(data)) return nullptr;
  }
  return stream_capsule(
      std::make_unique<BatchesStream>(PyRef::borrow(self), copy_schema(*data.stream_types->schema)));
}

PyMethodDef batches_methods[] = {
    {"__arrow_c_stream__", keywords_function(guarded<batches_arrow_c_stream>),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_stream__($self, requested_schema=None)\n--\n\n"
     "The remaining chunks as an Arrow C stream of record batches, in a PyCapsule named "
     "\"arrow_array_stream\", scanned as the consumer reads them (on its own threads too), so "
     "memory stays bounded by a chunk. The next chunk is read ahead at the first call and fixes "
     "the types of every stream; a later chunk whose inferred type differs fails the stream "
     "unless it only widens int64 to float64 or holds no value (declare dtypes to keep one "
     "type). Streams and iteration share one position: each chunk goes to whichever reads it "
     "first. requested_schema is accepted and ignored."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot batches_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Table chunks of one source, yielded lazily: returned by table_batches(), "
                    "one Table per batch_rows rows.")},
    {Py_tp_iter, reinterpret_cast<void*>(guarded<batches_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded<batches_next>)},
    {Py_tp_methods, batches_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_state_object<TableBatchesData>)},
    {0, nullptr},
};

PyType_Spec batches_spec = {
    "jolvan.TableBatches",
    state_object_size<TableBatchesData>(),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    batches_slots,
};

PyObject* new_table_batches(std::unique_ptr<TableRun> run, bool use_float) {
  PyTypeObject* type = table_batches_type();
  if (type == nullptr) return nullptr;
  TableBatchesData data;
  data.run = std::move(run);
  data.use_float = use_float;
  return new_state_object<TableBatchesData>(type, std::move(data));
}

PyObject* table_batches_function(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"source", "rows",      "columns", "batch_rows", "on_multi",
                                   "limit",  "mode",      "use_float", "dtypes",   nullptr};
  TableRequest request;
  TableRequestObjects objects;
  PyObject* batch_rows_object = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOOO:table_batches",
                                   const_cast<char**>(keywords), &request.source, &objects.rows,
                                   &objects.columns, &batch_rows_object, &objects.on_multi,
                                   &objects.limit, &objects.mode, &objects.use_float,
                                   &objects.dtypes)) {
    return nullptr;
  }
  std::uint64_t batch_rows = kDefaultBatchRows;
  if (!read_batch_rows(batch_rows_object, batch_rows)) return nullptr;
  if (!read_table_request(objects, request)) return nullptr;
  std::unique_ptr<TableRun> run = start_batched_run(request, batch_rows);
  if (!run) return nullptr;
  return new_table_batches(std::move(run), request.use_float);
}

PyMethodDef function_def = {
    "table_batches",
    keywords_function(guarded<table_batches_function>),
    METH_VARARGS | METH_KEYWORDS,
    "table_batches(source, rows, columns, *, batch_rows=65536, on_multi=\"error\", limit=None, "
    "mode=None, use_float=False, dtypes=None)\n--\n\n"
    "Like table(), but lazily: yields one Table per chunk of at least batch_rows rows (a chunk "
    "closes at the first buffer boundary where that many rows are stored; the last may hold "
    "fewer), so memory stays bounded by one chunk. Undeclared column types are inferred per "
    "chunk; declare dtypes to keep one type across chunks."};

}  // namespace

PyTypeObject* table_batches_type() {
  static HeapType type(batches_spec);
  return type.get();
}

PyMethodDef* table_batches_def() { return &function_def; }

}  // namespace jolvan::python
