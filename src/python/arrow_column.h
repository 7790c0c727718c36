// ArrowColumn: holds one exported column's Arrow schema/array pair until a consumer claims it
// through __arrow_c_array__; and _arrow_export_counters().
#pragma once

#include "arrow_ffi/export_column.h"
#include "python/python_api.h"

namespace jolvan::python {

PyTypeObject* arrow_column_type();

// A new ArrowColumn owning `exported` (taken over: its structs are cleared), or null with an
// exception set (the pair is then released).
PyObject* new_arrow_column(ExportedColumn& exported);

// The module function _arrow_export_counters.
PyMethodDef* arrow_counters_def();

}  // namespace jolvan::python
