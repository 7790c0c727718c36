// Registration of the module's attributes: every name goes through add_to_module, which keeps
// `__all__` in registration order.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

// Appends `name` to the module's `__all__` (creating the list on first use), then sets the
// attribute. Steals nothing: `value` keeps its reference. Returns -1 with an exception set.
int add_to_module(PyObject* module, const char* name, PyObject* value);

}  // namespace jolvan::python
