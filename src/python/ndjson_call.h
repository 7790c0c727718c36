// The module functions write_ndjson() and ndjson_lines(): one source reshaped into NDJSON lines,
// whole rows or projected fields, written to a file or handed out lazily.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

PyMethodDef* write_ndjson_def();
PyMethodDef* ndjson_lines_def();

}  // namespace jolvan::python
