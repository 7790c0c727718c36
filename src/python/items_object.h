// The Items class, the lazy iterator returned by items() and kvitems(), and those two module
// functions.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

// The Items type, created on first use and cached; null with an exception on failure.
PyTypeObject* items_type();

// The module functions `items` and `kvitems`, in registration order, ending with a null entry.
PyMethodDef* items_function_defs();

}  // namespace jolvan::python
