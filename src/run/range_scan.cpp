#include "run/range_scan.h"

#include <algorithm>
#include <utility>

namespace jolvan {
namespace {

constexpr std::uint64_t kSnippetRadius = 64;

// A range tells its input it is done with the bytes behind it every this many bytes, so that
// a mapped file's resident pages stay few (about this much per worker); unmapping them this
// often costs nothing that shows in the measurements.
constexpr std::uint64_t kReleaseBytes = 1 << 20;

// The snippet the serial scan shows for `error`, found in its buffer [serial_start,
// serial_end): the bytes within 64 of the error's offset in that buffer, re-read from the input
// (a token carried in from an earlier buffer counts from the buffer's first byte).
std::string serial_snippet(const RangeInput& input, const ScanError& error,
                           std::uint64_t serial_start, std::uint64_t serial_end,
                           std::vector<std::uint8_t>& scratch) {
  const std::uint64_t offset = error.position >= serial_start ? error.position - serial_start : 0;
  const std::uint64_t length = serial_end - serial_start;
  if (offset >= length) return {};
  const std::uint64_t first = offset > kSnippetRadius ? offset - kSnippetRadius : 0;
  const std::uint64_t last = std::min(length, offset + kSnippetRadius);
  auto window = input.read(serial_start + first, static_cast<std::size_t>(last - first), scratch);
  if (!window) return {};
  return context_snippet(*window, offset - first);
}

}  // namespace

bool scan_byte_range(RangePart& part, const RangeInput& input, std::uint64_t start,
                     std::uint64_t end, std::vector<std::uint8_t>& scratch,
                     const std::atomic<bool>& abort, std::optional<SourceFailure>& failure) {
  Engine& engine = part.engine();
  const std::uint64_t serial = std::max<std::size_t>(input.serial_buffer_size(), 1);
  std::uint64_t at = start;
  std::uint64_t released = start;
  while (at < end) {
    if (abort.load(std::memory_order_acquire)) return false;
    const std::uint64_t serial_start = at / serial * serial;
    const std::uint64_t serial_end = std::min(serial_start + serial, input.size());
    const std::uint64_t stop = std::min(serial_end, end);
    auto buffer = input.read(at, static_cast<std::size_t>(stop - at), scratch);
    if (!buffer) {
      failure = std::move(buffer.error());
      return true;
    }
    engine.scan(*buffer);
    if (std::optional<IoError> lost = input.lost_bytes(*buffer)) {
      failure = std::move(*lost);
      return true;
    }
    if (std::optional<ScanError> error = engine.take_error()) {
      std::string snippet = serial_snippet(input, *error, serial_start, serial_end, scratch);
      failure = ScanFailure{*error, std::move(snippet)};
      return true;
    }
    engine.advance(buffer->size());
    part.after_buffer();
    at += buffer->size();
    if (at - released >= kReleaseBytes) {
      input.done_with(released, at);
      released = at;
    }
    if (buffer->empty()) break;
  }
  input.done_with(released, at);
  return true;
}

}  // namespace jolvan
