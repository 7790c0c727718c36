// ArrowColumn: holds one exported column's Arrow schema/array pair until a consumer claims it
// through __arrow_c_array__; and _arrow_export_counters().
#pragma once

#include <string_view>

#include "arrow_ffi/export_column.h"
#include "python/python_api.h"

namespace jolvan::python {

PyTypeObject* arrow_column_type();

// A new ArrowColumn owning `exported` (taken over: its structs are cleared), or null with an
// exception set (the pair is then released).
PyObject* new_arrow_column(ExportedColumn& exported);

// An ArrowColumn holding one typed column, exported (the column is consumed). A column the
// export refuses raises ValueError with the export's message followed by `refusal_suffix`.
PyObject* arrow_column_of(std::string_view name, ColumnData column,
                          std::string_view refusal_suffix = {});

// pyarrow.array() of one typed column, handed over through arrow_column_of. Null with an exception set on failure.
PyObject* pyarrow_array_of(PyObject* pyarrow, std::string_view name, ColumnData column,
                           std::string_view refusal_suffix = {});

// The module function _arrow_export_counters.
PyMethodDef* arrow_counters_def();

}  // namespace jolvan::python
