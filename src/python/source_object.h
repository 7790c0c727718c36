// The Python class Source: any accepted source form wrapped together with the options that
// belong to that one source (progress callback and interval, name, compression override).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "python/py_ref.h"
#include "python/python_api.h"
#include "source/compression.h"

namespace jolvan::python {

// The per-source options; all unset for a source that was not wrapped in a Source.
struct SourceOptions {
  PyRef progress;  // any object (called by a Query run); null when none was given
  std::optional<std::uint64_t> progress_interval;
  std::optional<std::string> name;
  Compression compression = Compression::Unspecified;
};

// The Source type, created on first use and cached; null with an exception on failure.
PyTypeObject* source_type();

// What a Source holds: the wrapped object (borrowed from the Source) and its options.
struct UnwrappedSource {
  PyObject* wrapped;
  const SourceOptions* options;
};

// The contents of `object` when it is a Source; nothing for any other object.
std::optional<UnwrappedSource> unwrap_source(PyObject* object);

}  // namespace jolvan::python
