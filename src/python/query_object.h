// The Query class: construction runs the queries over the sources; the object then reads the
// stored per-source outcomes back.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

PyTypeObject* query_type();

}  // namespace jolvan::python
