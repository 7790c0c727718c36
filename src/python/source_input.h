// What the caller passed as sources, classified and expanded into concrete inputs with their
// labels, and the readers that scan them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/py_ref.h"
#include "python/python_api.h"
#include "source/shared_bytes.h"
#include "source/source_reader.h"

namespace jolvan::python {

// One concrete input of a run.
struct ResolvedInput {
  enum class Kind : std::uint8_t { File, Inline };
  Kind kind = Kind::File;
  std::string path;         // File: canonical path
  SharedBytes bytes;        // Inline: the bytes (copied from the caller's object)
  std::string label;        // what Query.sources reports
};

// Classifies the `sources` argument of Query (a dict, a list, or one source) and expands it into
// concrete inputs. Returns nothing with a Python exception set.
std::optional<std::vector<ResolvedInput>> resolve_query_sources(PyObject* sources);

// A reader over one input with buffers of `buffer_size` bytes; null with a Python exception set
// when the input cannot be opened.
std::unique_ptr<SourceReader> open_input(const ResolvedInput& input, std::size_t buffer_size);

}  // namespace jolvan::python
