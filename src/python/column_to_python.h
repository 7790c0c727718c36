// Typed columns as Python objects: numpy arrays for numeric columns without nulls, lists of
// Python values otherwise (the neutral form of Table.column() and to_dict()), and the pandas
// forms of the columns pandas holds natively.
#pragma once

#include "python/python_api.h"
#include "table/column_data.h"

namespace jolvan::python {

// A new reference, or null with an exception set. `use_float` applies to Mixed values.
PyObject* column_to_python(const ColumnData& column, bool use_float);

// The column as to_pandas() places it in the frame: a nullable integer array for integers with
// nulls and small integers, a UTC datetime series for timestamps, column_to_python otherwise.
PyObject* column_to_pandas(PyObject* pandas, const ColumnData& column, bool use_float);

}  // namespace jolvan::python
