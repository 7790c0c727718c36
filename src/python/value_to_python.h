// Turning a JSON value of the engine into the Python object a caller receives.
#pragma once

#include <string>

#include "accumulate/value_queue.h"
#include "values/value.h"
#include "python/python_api.h"

namespace jolvan::python {

// A new reference, or null with a Python exception set. null → None, booleans → bool, every
// integer (big ones exactly) → int, other numbers → decimal.Decimal of their text, or float when
// `use_float` is set; strings → str, arrays → list, objects → dict (for a repeated key the last
// value wins at the first key's position). Fails only where Python fails: memory, or Decimal
// rejecting a malformed number text.
PyObject* value_to_python(const jolvan::Value& value, bool use_float);

// The same for a queued value, converted straight from a scalar's raw text where that gives the
// same object: a string without escapes whose bytes are valid UTF-8, an integer atom that fits
// in 64 bits. Every other scalar goes through the Value it stands for.
PyObject* queued_value_to_python(const jolvan::QueuedValue& queued, bool use_float);

// decimal.Decimal of a number text, built from the text itself and so never rounded. A new
// reference, or null with a Python exception set.
PyObject* decimal_of_text(const std::string& text);

}  // namespace jolvan::python
