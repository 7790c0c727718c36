// The RunError a failed scan or read stands for: Incomplete or Corrupted (with the snippet) for
// a structural error, SourceRead for a reader failure. Partial results are the caller's to add.
#pragma once

#include <cstddef>

#include "run/run_error.h"
#include "run/run_loop.h"
#include "source/source_reader.h"

namespace jolvan {

RunError run_error_of(const ScanFailure& failure);
RunError run_error_of(const IoError& failure, std::size_t source_index);

}  // namespace jolvan
