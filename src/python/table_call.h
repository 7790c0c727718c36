// The module function table(): one pass over a single source into a Table.
#pragma once

#include "python/python_api.h"
#include "run/run_error.h"
#include "source/source_reader.h"

namespace jolvan::python {

PyMethodDef* table_function_def();

// Raises the failure of a table run (or of a run built on one, such as group_by): an interrupt
// raised inside a file-like source's read() as it is, anything else by the one RunError
// conversion. `reader` is the run's reader, null when the run never started.
void raise_table_failure(const RunError& error, SourceReader* reader, bool use_float);

}  // namespace jolvan::python
