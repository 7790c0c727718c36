// The Accumulator and NumericBuffer classes, the accumulator constructor functions (Count(),
// Values(into=...), ...) and the reading of a query's accumulator argument.
#pragma once

#include <cstdint>
#include <vector>

#include "accumulate/accumulator.h"
#include "python/py_ref.h"
#include "python/python_api.h"

namespace jolvan::python {

// One requested accumulator with its Python-side target.
struct PyAccumulatorSpec {
  AccumulatorKind kind = AccumulatorKind::Count;
  PyRef into;  // null when no target is bound
  bool numeric = false;
};

PyTypeObject* accumulator_type();
PyTypeObject* numeric_buffer_type();

// A new NumericBuffer holding `numbers` as native-endian doubles.
PyObject* make_numeric_buffer(const std::vector<double>& numbers, std::uint64_t skipped);

// The accumulators given for one query: one spec (an Accumulator or a bare-name string) or a
// list of them. Raises ValueError for anything else or an unknown bare name.
bool extract_accumulator_specs(PyObject* value, std::vector<PyAccumulatorSpec>& out);

// The constructor functions, in registration order, ending with a null entry.
PyMethodDef* accumulator_constructor_defs();

}  // namespace jolvan::python
