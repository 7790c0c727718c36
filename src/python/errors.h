// Turning engine failures into Python exceptions, in one place, and the lazily imported
// exception classes of jolvan._errors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dfa_core/dfa.h"
#include "run/failure_error.h"
#include "run/run_error.h"
#include "run/run_loop.h"
#include "python/python_api.h"
#include "source/source_reader.h"

namespace jolvan::python {

// Raises jolvan._errors.InternalError: an invariant of this module was violated.
void raise_internal_error(std::string_view message);

// Raises `exception_type` (ValueError, ...) with a UTF-8 message.
void raise_with_message(PyObject* exception_type, std::string_view message);

// Calls jolvan._errors.<class_name>(message, offset, results) and raises what it returns (or
// whatever the import, the lookup or the call raised). Steals nothing.
void raise_scan_failure(const char* class_name, std::string_view message, std::uint64_t offset,
                        PyObject* results);

// Raises what failed the single-source run that read `reader`: the exception already set by an
// interrupt or a callback, an interrupt raised inside a file-like read() as it is, MemoryError,
// or the RunError of a read or scan failure (with no partial results).
void raise_run_failure(const RunFailure& failure, SourceReader& reader);

// Raises the exception a RunError stands for: ValueError, RuntimeError, MemoryError, or
// Incomplete and Corrupted with the partial results made into QueryResult objects.
void raise_run_error(const RunError& error, bool use_float);

// The automata of the query texts, or nothing with the exception raised: a query that does
// not compile as a ValueError through the RunError conversion, a broken invariant as an
// internal error.
std::optional<std::vector<QueryAutomaton>> compile_or_raise(const std::vector<std::string>& texts);
// Raises the exception for queries that did not compile: ValueError for a text that does not
// parse or an automaton too large, MemoryError, or the internal error.
void raise_compile_error(const CompileError& error);

}  // namespace jolvan::python
