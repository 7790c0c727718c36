// The module function group_by(): one row per distinct key tuple with its aggregates, from one
// pass over a single source.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

PyMethodDef* group_by_function_def();

}  // namespace jolvan::python
