// table_batches() and TableBatches: one source's table extracted lazily, one Table per chunk of
// batch_rows rows.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

PyTypeObject* table_batches_type();
PyMethodDef* table_batches_def();

}  // namespace jolvan::python
