// One step of every scan loop: read the next buffer, scan it and move past it, turning a
// structural error into a failure that carries the snippet of its buffer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "engine/engine.h"
#include "engine/scan_error.h"
#include "run/out_of_memory.h"
#include "source/source_reader.h"

namespace jolvan {

// A structural error with the context it was found in: the snippet of the buffer around it,
// empty for errors found at the end of input.
struct ScanFailure {
  ScanError error;
  std::string snippet;
  // Input ended too early (an open string or open containers), as opposed to corrupt input.
  bool incomplete() const { return error.is_incomplete(); }
  bool operator==(const ScanFailure&) const = default;
};

// Why a source failed: its input is malformed or truncated, its reader failed, or memory ran
// out (the source then has no records).
using SourceFailure = std::variant<ScanFailure, IoError, OutOfMemory>;

struct ScanStep {
  enum class Kind : std::uint8_t {
    Scanned,     // a buffer was scanned and the engine moved past it
    EndOfInput,  // the reader had no more bytes; nothing was scanned
    Failed,      // the reader failed, or the buffer held a structural error
  };
  Kind kind = Kind::Scanned;
  std::uint64_t bytes = 0;               // Scanned: the size of the buffer
  std::optional<SourceFailure> failure;  // Failed
};

// Reads one buffer from `reader` and scans it through `engine`. After a structural error the
// engine has not moved past the buffer.
ScanStep scan_next_buffer(Engine& engine, SourceReader& reader);

// A failure found by finishing the engine: it lies at the end of the input, so it has no
// snippet.
inline ScanFailure failure_at_end(const ScanError& error) { return ScanFailure{error, {}}; }

}  // namespace jolvan
