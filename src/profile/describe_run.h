// One describe run: scans a source with no query and a structural profile attached, returning
// to the host after every buffer, and stopping at the end of input or once a byte limit has
// been read.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "classification_kernel/kernel.h"
#include "run/run_loop.h"
#include "engine/run_mode.h"
#include "profile/description.h"
#include "source/source_reader.h"

namespace jolvan {

struct DescribeOptions {
  RunMode mode = RunMode::Batched;
  // The stage-1 kernel; null means the process's active kernel.
  KernelFn kernel = nullptr;
  // Stop after the buffer that reaches this many bytes; nothing reads the whole source.
  std::optional<std::uint64_t> limit_bytes;
  // Distinct scalar texts counted per path before it reports none.
  std::uint64_t distinct_cap = 1000;
};

// Profiles what `reader` delivers. Fails like any scan: a reader error, a structural error
// (including a top-level scalar), input that ends inside a value, or a host error.
std::expected<Description, RunFailure> describe_source(SourceReader& reader, RunHost& host,
                                                       const DescribeOptions& options);

}  // namespace jolvan
