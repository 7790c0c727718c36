/*
 * Turns each kind of pull failure into a RunError; whatever is neither allocation nor reader
 * failure must be a ScanFailure.
 */
#include "pull/pull_failure.h"

#include "run/failure_error.h"

namespace jolvan {

RunError run_error_of(const PullFailure& failure) {
  if (std::holds_alternative<OutOfMemory>(failure)) return RunError{RunError::Kind::OutOfMemory};
  if (const auto* io = std::get_if<IoError>(&failure)) return run_error_of(*io, 0);
  return run_error_of(std::get<ScanFailure>(failure));
}

}  // namespace jolvan
