// describe() and the Description it returns: one source's structural profile.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

// The Description type, created on first use and cached; null with an exception on failure.
// It is not a module attribute.
PyTypeObject* description_type();

// describe(), for registration.
PyMethodDef* describe_function_def();

}  // namespace jolvan::python
