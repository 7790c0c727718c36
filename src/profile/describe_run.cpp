/*
 * Scans one reader with an engine that has no drivers, only a profile hook, and makes a
 * Description from the profile and the number of bytes the loop scanned.
 */
#include "profile/describe_run.h"

#include <utility>
#include <vector>

#include "engine/engine.h"
#include "profile/structural_profile.h"

namespace jolvan {

std::expected<Description, RunFailure> describe_source(SourceReader& reader, RunHost& host,
                                                       const DescribeOptions& options) {
  StructuralProfile profile(options.distinct_cap);
  EngineOptions engine_options;
  engine_options.mode = options.mode;
  engine_options.kernel = options.kernel;
  // The engine gets a pointer, so the profile is declared first and outlives it.
  engine_options.hooks.profile = &profile;
  Engine engine(std::vector<Driver>{}, engine_options);

  RunLoopOptions loop;
  // Back to the host after every buffer, so that an interrupt is noticed promptly.
  loop.progress_interval = 1;
  loop.byte_limit = options.limit_bytes;
  auto run = run_single_source(engine, reader, host, loop);
  if (!run) return std::unexpected(std::move(run.error()));
  return make_description(profile, run->bytes_scanned);
}

}  // namespace jolvan
