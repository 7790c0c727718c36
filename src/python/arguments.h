// Conversion of call arguments by the module's shared conventions: count-like integers, flags,
// strings, and `None` meaning "not given".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/run_mode.h"
#include "python/python_api.h"

namespace jolvan::python {

// An int or any object with __index__, as unsigned 64-bit; None (or null) gives nothing.
// A non-integer raises TypeError naming `name`; a negative value raises OverflowError.
bool convert_count(PyObject* value, const char* name, std::optional<std::uint64_t>& out);

// The same for an argument that has no "not given": None raises TypeError naming `name`.
bool convert_required_count(PyObject* value, const char* name, std::uint64_t& out);

// A bool (numpy booleans included); None (or null) keeps `out` as it is. Anything else raises
// TypeError naming `name`.
bool convert_flag(PyObject* value, const char* name, bool& out);

// A str as UTF-8; None (or null) gives nothing. Anything else raises TypeError naming `name`.
bool convert_optional_text(PyObject* value, const char* name, std::optional<std::string>& out);

// A str as UTF-8, or TypeError "{what} must be str, not {type}".
std::optional<std::string> required_text(PyObject* object, const char* what);

// Query texts given as one str or a list of str, appended to `out` as UTF-8. Raises ValueError
// "queries must be strings" for a list element of another type and "queries must be a string,
// a list of strings, or a dict" for anything else.
bool read_query_texts(PyObject* queries, std::vector<std::string>& out);

// progress_interval= is only accepted beside a progress= callback (null when none was given),
// and is at least 1. Raises ValueError otherwise.
bool check_progress_interval(PyObject* progress, const std::optional<std::uint64_t>& interval);

// mode= of a call that scans one source on the calling thread, resolved with the machine's
// thread budget; an unknown text raises ValueError.
std::optional<RunMode> resolve_single_source_mode(const std::optional<std::string>& text);

// A sequence of str (collections.abc.Sequence, but not a str itself) as UTF-8 texts. Returns
// false without an exception set when `object` is not such a sequence, and false with the
// exception set when Python itself failed.
bool convert_text_sequence(PyObject* object, std::vector<std::string>& out);

// The UTF-8 text of a str (null with an exception when it cannot be encoded).
std::optional<std::string> utf8_of(PyObject* text);

// The name of an object's type, for messages.
std::string type_name_of(PyObject* object);

}  // namespace jolvan::python
