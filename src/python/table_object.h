// The Table class: an extracted table of named columns readable without any dataframe library,
// with its adapters (column, to_dict, to_pandas, to_polars, to_arrow).
#pragma once

#include "python/python_api.h"
#include "table/table_run.h"

namespace jolvan::python {

PyTypeObject* table_type();

// A new Table owning `table`, or null with an exception set.
PyObject* new_table_object(ExtractedTable table, bool use_float);

}  // namespace jolvan::python
