// The loop that scans one source to its end on the calling thread. It releases the host's
// interpreter lock while it scans and takes it back once per progress interval of scanned
// bytes (never in the middle of a buffer) to deliver queued values, check for signals and
// report progress.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "engine/engine.h"
#include "run/host.h"
#include "run/scan_step.h"
#include "run/out_of_memory.h"
#include "source/source_reader.h"

namespace jolvan {

// What the loop needs from the world around it besides the lock and signals. The Python
// binding implements it with the interpreter; tests use a fake.
class RunHost : public Host {
 public:
  // Only called when the run has a progress callback: the bytes scanned so far. True asks the
  // run to stop; an error fails it.
  virtual std::expected<bool, HostError> report_progress(std::uint64_t bytes_scanned) = 0;
  // Hands the values that streaming accumulators queued to their targets.
  virtual std::expected<void, HostError> deliver_values() = 0;
};

inline constexpr std::uint64_t kDefaultProgressInterval = 1'048'576;

struct RunLoopOptions {
  // The bytes scanned between two returns to the host: the source's progress interval when a
  // progress callback is set, 1 MiB otherwise.
  std::uint64_t progress_interval = kDefaultProgressInterval;
  bool has_progress_callback = false;
  // Stop once this many bytes have been read: checked after each buffer, so the run may read
  // up to one buffer past it. Open containers and tokens at the stop are not errors.
  std::optional<std::uint64_t> byte_limit = std::nullopt;
};

using RunFailure = std::variant<ScanFailure, IoError, HostError, OutOfMemory>;

enum class RunEnd : std::uint8_t {
  EndOfInput,         // the whole input was scanned
  Settled,            // every query had all it needed
  StoppedByProgress,  // the progress callback asked to stop
  ByteLimit,          // the byte limit was reached
};

struct RunSummary {
  RunEnd end = RunEnd::EndOfInput;
  // The absolute offset just after the last scanned buffer after an early stop.
  std::optional<std::uint64_t> bytes_covered;
  std::uint64_t bytes_scanned = 0;
};

// Scans `reader` through `engine` until the input ends, the engine is settled, the progress
// callback stops the run, the byte limit is reached, or something fails. The reader is closed
// when the scan stops early. A failed allocation anywhere in the loop (scanning, reading, the
// host's calls) ends the run with OutOfMemory, with the host's lock held as after any other
// return; the engine is then not to be used again.
std::expected<RunSummary, RunFailure> run_single_source(Engine& engine, SourceReader& reader,
                                                        RunHost& host,
                                                        const RunLoopOptions& options);

}  // namespace jolvan
