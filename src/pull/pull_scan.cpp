#include "pull/pull_scan.h"

#include <new>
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

PullScan::PullScan(std::unique_ptr<Engine> engine, std::unique_ptr<SourceReader> reader)
    : engine_(std::move(engine)), reader_(std::move(reader)) {}

PullScan::~PullScan() {
  if (active_) reader_->close();
}

void PullScan::release_reader(bool close) {
  if (close) reader_->close();
  reader_.reset();
}

std::expected<StepEnd, PullFailure> PullScan::step(PullOutput& output) {
  try {
    return scan_until_output(output);
  } catch (const std::bad_alloc&) {
    return fail(OutOfMemory{});
  }
}

std::expected<StepEnd, PullFailure> PullScan::scan_until_output(PullOutput& output) {
  // Queries stopped since the last step may have settled the scan: end it before reading on.
  if (engine_->settled()) return finish_settled();
  for (;;) {
    auto buffer = reader_->next();
    if (!buffer && buffer.error().kind == IoError::Kind::OutOfMemory) return fail(OutOfMemory{});
    if (!buffer) return fail(std::move(buffer.error()));
    if (buffer->empty()) return finish_at_end(output);
    engine_->scan(*buffer);
    if (std::optional<ScanError> error = engine_->take_error()) {
      // The values completed before the error still reach the caller.
      output.collect();
      return fail(failure_in_buffer(*error, *buffer, engine_->base_offset()));
    }
    engine_->advance(buffer->size());
    const bool queued = output.collect();
    // Settling is checked even when something was queued, so that a scan whose queries are
    // all done never reads another buffer.
    if (engine_->settled()) return finish_settled();
    if (queued) return StepEnd::Queued;
  }
}

void PullScan::end_early() {
  if (!active_) return;
  active_ = false;
  release_reader(/*close=*/true);
  // Errors are taken after every buffer, so the slot is empty here and finishing cannot fail.
  (void)engine_->finish_stopped_early();
  bytes_covered_ = engine_->bytes_covered();
}

bool PullScan::stop_query(std::size_t query) {
  for (Driver& driver : engine_->drivers()) {
    if (query < driver.query_count()) {
      driver.stop(query);
      return true;
    }
    query -= driver.query_count();
  }
  return false;
}

std::expected<StepEnd, PullFailure> PullScan::finish_settled() {
  active_ = false;
  release_reader(/*close=*/true);
  auto finished = engine_->finish_stopped_early();
  bytes_covered_ = engine_->bytes_covered();
  if (!finished) return std::unexpected(ScanFailure{finished.error(), {}});
  return StepEnd::Settled;
}

std::expected<StepEnd, PullFailure> PullScan::finish_at_end(PullOutput& output) {
  active_ = false;
  release_reader(/*close=*/false);
  auto finished = engine_->finish_end_of_input();
  // A number still pending at the end of input is delivered by finishing.
  output.collect();
  // Errors found at the end of input lie past the last buffer, so they have no snippet.
  if (!finished) return std::unexpected(ScanFailure{finished.error(), {}});
  return StepEnd::EndOfInput;
}

std::unexpected<PullFailure> PullScan::fail(PullFailure failure) {
  active_ = false;
  // The input was not read to its end: a stream the system opened is closed. A failed reader
  // is kept, since only it knows more about its failure.
  if (std::holds_alternative<IoError>(failure)) {
    reader_->close();
  } else if (reader_) {
    release_reader(/*close=*/true);
  }
  return std::unexpected(std::move(failure));
}

}  // namespace jolvan
