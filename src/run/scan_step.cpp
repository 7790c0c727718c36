#include "run/scan_step.h"

#include <utility>

namespace jolvan {
namespace {

// A structural error found in `buffer`, whose first byte lies at `base_offset`, with the
// snippet around it. A token carried in from an earlier buffer reports where it began, before
// this buffer; its snippet then starts at the buffer's first byte.
ScanFailure failure_in_buffer(const ScanError& error, std::span<const std::uint8_t> buffer,
                              std::uint64_t base_offset) {
  const std::uint64_t offset = error.position >= base_offset ? error.position - base_offset : 0;
  return ScanFailure{error, context_snippet(buffer, offset)};
}

}  // namespace

ScanStep scan_next_buffer(Engine& engine, SourceReader& reader) {
  auto buffer = reader.next();
  if (!buffer) {
    if (buffer.error().kind == IoError::Kind::OutOfMemory) {
      return {ScanStep::Kind::Failed, 0, OutOfMemory{}};
    }
    return {ScanStep::Kind::Failed, 0, std::move(buffer.error())};
  }
  if (buffer->empty()) return {ScanStep::Kind::EndOfInput, 0, std::nullopt};
  engine.scan(*buffer);
  if (std::optional<IoError> lost = reader.lost_lent_bytes()) {
    return {ScanStep::Kind::Failed, 0, std::move(*lost)};
  }
  if (std::optional<ScanError> error = engine.take_error()) {
    return {ScanStep::Kind::Failed, 0, failure_in_buffer(*error, *buffer, engine.base_offset())};
  }
  engine.advance(buffer->size());
  return {ScanStep::Kind::Scanned, buffer->size(), std::nullopt};
}

}  // namespace jolvan
