// write_parquet() and write_csv(): one source's table streamed chunk by chunk into a file
// through pyarrow's writers, so that memory stays bounded by one chunk.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

PyMethodDef* write_parquet_def();
PyMethodDef* write_csv_def();

}  // namespace jolvan::python
