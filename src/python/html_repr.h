// The notebook form (_repr_html_) of Table, Description and QueryResult: rendered by the
// package's Python module jolvan._html, which escapes every value it shows.
#pragma once

#include "python/python_api.h"

namespace jolvan::python {

// jolvan._html.<renderer>(*args) (a str), or null with an exception set. Steals nothing.
PyObject* render_html(const char* renderer, PyObject* args);

}  // namespace jolvan::python
