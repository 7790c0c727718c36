// The RunError a failed pull step stands for: SourceRead for a reader failure, Incomplete or
// Corrupted (with the snippet) for a structural error, OutOfMemory when an allocation failed.
// Partial results are the caller's.
#pragma once

#include "run/run_error.h"
#include "pull/pull_scan.h"

namespace jolvan {

RunError run_error_of(const PullFailure& failure);

}  // namespace jolvan
