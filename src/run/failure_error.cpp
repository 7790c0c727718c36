/*
 * Translates scan, read and allocation failures into a RunError, the variant overload dispatching
 * to the other two.
 */
#include "run/failure_error.h"

namespace jolvan {

RunError run_error_of(const ScanFailure& failure) {
  RunError error;
  error.kind = failure.incomplete() ? RunError::Kind::Incomplete : RunError::Kind::Corrupted;
  error.message = failure.error.message();
  error.offset = failure.error.position;
  error.snippet = failure.snippet;
  return error;
}

RunError run_error_of(const IoError& failure, std::size_t source_index) {
  RunError error;
  error.kind = RunError::Kind::SourceRead;
  error.source_index = source_index;
  error.message = failure.message;
  return error;
}

RunError run_error_of(const SourceFailure& failure) {
  if (std::holds_alternative<OutOfMemory>(failure)) {
    RunError error;
    error.kind = RunError::Kind::OutOfMemory;
    return error;
  }
  // No source index comes with the variant, so a read failure is reported for source 0.
  if (const auto* io = std::get_if<IoError>(&failure)) return run_error_of(*io, 0);
  // std::get throws for other alternatives, so a new one needs its own branch above.
  return run_error_of(std::get<ScanFailure>(failure));
}

}  // namespace jolvan
