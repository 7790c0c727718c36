// The Python class QueryResult: one query's result on one source, read through accessors that
// answer from the accumulator that asked or from a stronger one that ran for the same query.
#pragma once

#include <cstdint>
#include <optional>

#include "accumulate/result_record.h"
#include "python/python_api.h"

namespace jolvan::python {

// The QueryResult type, created on first use and cached; null with an exception on failure.
PyTypeObject* query_result_type();

// A new QueryResult (new reference, or null with an exception set). `partial_through` is set
// exactly when the result covers only part of its source; `use_float` is the run's option for
// converting decimal numbers of mode() and value_counts().
PyObject* make_query_result(jolvan::ResultRecord record,
                            std::optional<std::uint64_t> partial_through, bool use_float);

}  // namespace jolvan::python
