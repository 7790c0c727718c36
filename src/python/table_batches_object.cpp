#include "python/table_batches_object.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>

#include "python/batched_table.h"
#include "python/guarded.h"
#include "python/iterator_binding.h"
#include "python/state_object.h"
#include "python/table_object.h"

namespace jolvan::python {
namespace {

constexpr const char* kClassName = "TableBatches";

struct TableBatchesData {
  std::unique_ptr<TableRun> run;  // null once exhausted
  bool use_float = false;
  IteratorBinding binding;
};

TableBatchesData& data_of(PyObject* self) { return state_of<TableBatchesData>(self); }

PyObject* batches_iter(PyObject* self) {
  if (!on_owner_thread(data_of(self).binding, kClassName)) return nullptr;
  return Py_NewRef(self);
}

PyObject* batches_next(PyObject* self) {
  TableBatchesData& data = data_of(self);
  IteratorCall call(data.binding, kClassName);
  if (!call.admitted()) return nullptr;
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

PyType_Slot batches_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Table chunks of one source, yielded lazily: returned by table_batches(), "
                    "one Table per batch_rows rows.")},
    {Py_tp_iter, reinterpret_cast<void*>(guarded<batches_iter>)},
    {Py_tp_iternext, reinterpret_cast<void*>(guarded<batches_next>)},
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
