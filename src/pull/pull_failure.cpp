#include "pull/pull_failure.h"

namespace jolvan {

RunError run_error_of(const PullFailure& failure) {
  RunError error;
  if (const auto* io = std::get_if<IoError>(&failure)) {
    error.kind = RunError::Kind::SourceRead;
    error.source_index = 0;
    error.message = io->message;
    return error;
  }
  const auto& scan_failure = std::get<ScanFailure>(failure);
  error.kind =
      scan_failure.incomplete() ? RunError::Kind::Incomplete : RunError::Kind::Corrupted;
  error.message = scan_failure.error.message();
  error.offset = scan_failure.error.position;
  error.snippet = scan_failure.snippet;
  return error;
}

}  // namespace jolvan
