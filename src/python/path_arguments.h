// Paths as Python passes them: a str, or an os.PathLike object (pathlib.Path) read through
// its __fspath__, a bytes result decoded as os.fsdecode does. The one place that converts them.
#pragma once

#include <optional>
#include <string>

#include "python/python_api.h"

namespace jolvan::python {

// Whether `object` is os.PathLike (its type defines __fspath__); str and bytes are not.
bool is_path_like(PyObject* object);

// A new str holding the path text of a str or os.PathLike object; anything else raises
// TypeError "{what} must be str or os.PathLike, not {type}". Null with an exception set on
// failure (an exception raised by __fspath__ propagates).
PyObject* path_text(PyObject* object, const char* what);

// The bytes of a str as the file system sees them: undecodable names that os.fsdecode carried
// as surrogates come back as the bytes they were.
std::optional<std::string> file_system_bytes(PyObject* text);

}  // namespace jolvan::python
