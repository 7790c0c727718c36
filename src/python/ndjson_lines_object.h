// NdjsonLines: the lazy iterator of ndjson_lines(), handing out serialized NDJSON lines as bytes
// while it reads its source a buffer (or, for projected rows, a batch) at a time.
#pragma once

#include <memory>

#include "ndjson/ndjson_run.h"
#include "python/python_api.h"

namespace jolvan::python {

PyTypeObject* ndjson_lines_type();

// A new active NdjsonLines stepping `run`, bound to the calling thread; null with an exception
// set on failure.
PyObject* new_ndjson_lines(std::unique_ptr<NdjsonRun> run);

}  // namespace jolvan::python
