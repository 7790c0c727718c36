// The module function table(): one pass over a single source into a Table.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

PyMethodDef* table_function_def();

}  // namespace jolvan::python
