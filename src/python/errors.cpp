/*
 * Maps the failures of a run or a query compilation to Python exceptions. Most paths narrow to
 * raise_run_error, which picks the exception class by error kind; compile and run failures are
 * first converted to a RunError, while host and internal errors branch off earlier. The functions
 * return nothing useful about the exception itself: callers must return their own failure value
 * right after.
 */
#include "python/errors.h"

#include <utility>

#include "python/arguments.h"
#include "python/py_readers.h"
#include "python/py_ref.h"
#include "python/query_result.h"

namespace jolvan::python {
namespace {

// jolvan._errors, imported on first need and kept for the life of the process.
PyObject* errors_module() {
  // A failed import leaves the pointer null with the exception set, so the next call tries again.
  static PyObject* module = nullptr;
  if (module == nullptr) module = PyImport_ImportModule("jolvan._errors");
  return module;
}

}  // namespace

// If the message can't be made into a Python string, the exception from that attempt stands
// instead.
void raise_with_message(PyObject* exception_type, std::string_view message) {
  PyRef text(text_object(message));
  if (text) PyErr_SetObject(exception_type, text.get());
}

void raise_internal_error(std::string_view message) {
  PyObject* module = errors_module();
  if (module == nullptr) return;
  PyRef type(PyObject_GetAttrString(module, "InternalError"));
  if (type) raise_with_message(type.get(), message);
}

// `results` must not be null, because a null pointer ends the argument list of the variadic call
// early.
void raise_scan_failure(const char* class_name, std::string_view message, std::uint64_t offset,
                        PyObject* results) {
  PyObject* module = errors_module();
  if (module == nullptr) return;
  PyRef type(PyObject_GetAttrString(module, class_name));
  if (!type) return;
  PyRef text(text_object(message));
  PyRef position(PyLong_FromUnsignedLongLong(offset));
  if (!text || !position) return;
  PyRef exception(PyObject_CallFunctionObjArgs(type.get(), text.get(), position.get(), results,
                                               nullptr));
  if (!exception) return;
  // The class is taken from the object that the call returned, so the raised type matches it even
  // if `class_name` is a factory or returns a subclass.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
}

void raise_compile_error(const CompileError& error) {
  if (error.is_internal()) {
    raise_internal_error(error.display());
    return;
  }
  RunError run_error;
  run_error.kind = error.is_out_of_memory() ? RunError::Kind::OutOfMemory
                                            : RunError::Kind::QueryCompile;
  run_error.message = error.display();
  raise_run_error(run_error, false);
}

// An exception that is already set wins over the failure record: a host error is raised as
// internal only if none is pending, and an interrupt from a Python read is restored before the
// general conversion is tried.
void raise_run_failure(const RunFailure& failure, SourceReader& reader) {
  if (std::holds_alternative<OutOfMemory>(failure)) {
    PyErr_NoMemory();
    return;
  }
  if (std::holds_alternative<HostError>(failure)) {
    if (!PyErr_Occurred()) raise_internal_error(std::get<HostError>(failure).message);
    return;
  }
  if (const auto* io = std::get_if<IoError>(&failure)) {
    if (io->kind == IoError::Kind::Python && restore_read_interrupt(reader)) return;
    raise_run_error(run_error_of(*io, 0), /*use_float=*/false);
    return;
  }
  raise_run_error(run_error_of(std::get<ScanFailure>(failure)), /*use_float=*/false);
}

void raise_run_error(const RunError& error, bool use_float) {
  const std::string text = error.display();
  switch (error.kind) {
    case RunError::Kind::QueryCompile:
    case RunError::Kind::InvalidInput:
    case RunError::Kind::Shape:
      raise_with_message(PyExc_ValueError, text);
      return;
    case RunError::Kind::SourceRead:
    case RunError::Kind::OutputWrite:
      raise_with_message(PyExc_RuntimeError, text);
      return;
    case RunError::Kind::OutOfMemory:
      PyErr_NoMemory();
      return;
    case RunError::Kind::Incomplete:
    case RunError::Kind::Corrupted: {
      // The partial results are built before the exception, which carries them. If building them
      // fails, that error is what the caller sees.
      PyRef results = make_query_results(error.partial_results, error.offset, use_float);
      if (!results) return;
      const char* name = error.kind == RunError::Kind::Incomplete ? "Incomplete" : "Corrupted";
      raise_scan_failure(name, text, error.offset, results.get());
      return;
    }
  }
}

std::optional<std::vector<QueryAutomaton>> compile_or_raise(const std::vector<std::string>& texts) {
  auto automata = compile_queries(texts);
  if (automata) return std::move(*automata);
  raise_compile_error(automata.error());
  return std::nullopt;
}

}  // namespace jolvan::python
