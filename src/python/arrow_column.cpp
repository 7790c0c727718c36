/*
 * Hands a native column to Arrow consumers through the PyCapsule protocol. arrow_column_of exports
 * the column and new_arrow_column moves the resulting schema and array structs into a Python
 * object, which holds them until __arrow_c_array__ moves them on into two capsules. At each step
 * exactly one holder is responsible for calling the structs' release callbacks: the object until
 * it is claimed, then the capsules, then a consumer that moves the structs out. Failure paths
 * therefore release whatever has not yet found its next holder.
 */
#include "python/arrow_column.h"

#include <cstdlib>
#include <new>
#include <string>
#include <utility>

#include "python/errors.h"
#include "python/guarded.h"
#include "python/py_ref.h"
#include "python/state_object.h"

namespace jolvan::python {
namespace {

// The Arrow PyCapsule interface fixes these names. PyCapsule_GetPointer compares them too, so
// creation and destructor must use the same constant.
constexpr const char* kSchemaCapsule = "arrow_schema";
constexpr const char* kArrayCapsule = "arrow_array";

// Owns pair and the Arrow structs in it. A null pair is the only mark that the column was claimed,
// and it tells the deallocator that nothing is left to release.
struct ArrowColumnObject {
  PyObject_HEAD
  ExportedColumn* pair;  // null once claimed
};

void release_schema_capsule(PyObject* capsule) {
  auto* schema = static_cast<ArrowSchema*>(PyCapsule_GetPointer(capsule, kSchemaCapsule));
  if (schema == nullptr) {
    // A destructor has no caller to report to, so the error must not stay set.
    PyErr_Clear();
    return;
  }
  // A consumer that moved the struct out cleared its release pointer.
  if (schema->release != nullptr) schema->release(schema);
  delete schema;
}

void release_array_capsule(PyObject* capsule) {
  auto* array = static_cast<ArrowArray*>(PyCapsule_GetPointer(capsule, kArrayCapsule));
  if (array == nullptr) {
    PyErr_Clear();
    return;
  }
  // The release callback frees the column's buffers, while the struct itself was allocated with
  // new and is deleted separately. A null callback means a consumer already took the contents.
  if (array->release != nullptr) array->release(array);
  delete array;
}

PyObject* arrow_c_array(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"requested_schema", nullptr};
  PyObject* requested_schema = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:__arrow_c_array__",
                                   const_cast<char**>(keywords), &requested_schema)) {
    return nullptr;
  }
  auto* object = reinterpret_cast<ArrowColumnObject*>(self);
  if (object->pair == nullptr) {
    raise_with_message(PyExc_RuntimeError, "this column has already been handed to a consumer");
    return nullptr;
  }
  // These are shallow copies that take over the release callbacks. The old pair is then deleted
  // without release_exported, which would free buffers the copies still use. Since pair is cleared
  // before the capsules exist, the column counts as claimed even if a later step fails.
  auto* schema = new ArrowSchema(object->pair->schema);
  auto* array = new ArrowArray(object->pair->array);
  delete object->pair;
  object->pair = nullptr;
  PyObject* schema_capsule = PyCapsule_New(schema, kSchemaCapsule, release_schema_capsule);
  // No capsule owns either struct yet, so both are released by hand.
  if (schema_capsule == nullptr) {
    schema->release(schema);
    delete schema;
    array->release(array);
    delete array;
    return nullptr;
  }
  PyObject* array_capsule = PyCapsule_New(array, kArrayCapsule, release_array_capsule);
  if (array_capsule == nullptr) {
    // The schema now belongs to its capsule, whose destructor releases it; only the array is still
    // loose.
    Py_DECREF(schema_capsule);
    array->release(array);
    delete array;
    return nullptr;
  }
  PyObject* pair = PyTuple_New(2);
  if (pair == nullptr) {
    Py_DECREF(schema_capsule);
    Py_DECREF(array_capsule);
    return nullptr;
  }
  // PyTuple_SetItem takes over the reference, so the capsules are not decremented afterwards.
  PyTuple_SetItem(pair, 0, schema_capsule);
  PyTuple_SetItem(pair, 1, array_capsule);
  return pair;
}

void arrow_column_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<ArrowColumnObject*>(self);
  if (object->pair != nullptr) {
    release_exported(*object->pair);
    delete object->pair;
  }
  // An instance of a heap type holds a reference to its type. The type is read before the memory
  // is freed and its reference dropped last, because free_fn comes from it.
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyMethodDef arrow_column_methods[] = {
    {"__arrow_c_array__", keywords_function(guarded<arrow_c_array>),
     METH_VARARGS | METH_KEYWORDS,
     "__arrow_c_array__($self, requested_schema=None)\n--\n\n"
     "Hand the column to an Arrow consumer as a (schema capsule, array capsule) pair; possible "
     "once. requested_schema is accepted and ignored: each column type has exactly one layout, "
     "and consumers cast as they see fit."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot arrow_column_slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "Holds one exported column's Arrow schema/array pair until a consumer claims "
                    "them through __arrow_c_array__.")},
    {Py_tp_methods, arrow_column_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(arrow_column_dealloc)},
    {0, nullptr},
};

PyType_Spec arrow_column_spec = {
    "jolvan.ArrowColumn",
    sizeof(ArrowColumnObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    arrow_column_slots,
};

PyObject* arrow_export_counters(PyObject*, PyObject*) {
  const ExportCounters counters = export_counters();
  // The K format reads an unsigned long long from the variable arguments, so the casts must match
  // it exactly.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(counters.exported),
                       static_cast<unsigned long long>(counters.released));
}

PyMethodDef counters_def = {
    "_arrow_export_counters", arrow_export_counters, METH_NOARGS,
    "_arrow_export_counters()\n--\n\n"
    "Debug accounting: (exported, released), the Arrow arrays built for consumers and the ones "
    "released since the process started. Numbers that drift apart under a build-convert-drop "
    "loop mean buffers are leaking."};

}  // namespace

PyTypeObject* arrow_column_type() {
  // The type is built on the first call and shared afterwards; callers check for null in case its
  // creation failed.
  static HeapType type(arrow_column_spec);
  return type.get();
}

PyObject* new_arrow_column(ExportedColumn& exported) {
  PyTypeObject* type = arrow_column_type();
  auto* pair = new ExportedColumn(exported);
  // Clearing the callbacks marks the caller's structs as moved, so they cannot be released a
  // second time. This comes before the type check so that the pair is taken over on the failure
  // paths too.
  exported.schema.release = nullptr;
  exported.array.release = nullptr;
  if (type == nullptr) {
    release_exported(*pair);
    delete pair;
    return nullptr;
  }
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* self = alloc(type, 0);
  if (self == nullptr) {
    release_exported(*pair);
    delete pair;
    return nullptr;
  }
  reinterpret_cast<ArrowColumnObject*>(self)->pair = pair;
  return self;
}

PyMethodDef* arrow_counters_def() { return &counters_def; }

PyObject* arrow_column_of(std::string_view name, ColumnData column,
                          std::string_view refusal_suffix) {
  auto exported = export_column(name, std::move(column));
  if (!exported) {
    raise_with_message(PyExc_ValueError, exported.error() + std::string(refusal_suffix));
    return nullptr;
  }
  return new_arrow_column(*exported);
}

PyObject* pyarrow_array_of(PyObject* pyarrow, std::string_view name, ColumnData column,
                           std::string_view refusal_suffix) {
  PyRef arrow_column(arrow_column_of(name, std::move(column), refusal_suffix));
  if (!arrow_column) return nullptr;
  // pyarrow.array() claims the column through __arrow_c_array__, after which the temporary wrapper
  // holds nothing and can be dropped.
  return PyObject_CallMethod(pyarrow, "array", "O", arrow_column.get());
}

}  // namespace jolvan::python
