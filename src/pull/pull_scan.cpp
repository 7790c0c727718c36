#include "pull/pull_scan.h"

#include <new>
#include <utility>

namespace jolvan {

PullScan::PullScan(std::unique_ptr<Engine> engine, std::unique_ptr<SourceReader> reader)
    : engine_(std::move(engine)), reader_(std::move(reader)) {}

PullScan::~PullScan() {
  if (active_) reader_->close();
}

void PullScan::release_reader(bool close) {
  if (close) reader_->close();
  reader_.reset();
}

std::expected<StepEnd, SourceFailure> PullScan::step(PullOutput& output) {
  try {
    return scan_until_output(output);
  } catch (const std::bad_alloc&) {
    return fail(OutOfMemory{});
  }
}

std::expected<StepEnd, SourceFailure> PullScan::scan_until_output(PullOutput& output) {
  // Queries stopped since the last step may have settled the scan: end it before reading on.
  if (engine_->settled()) return finish_settled();
  for (;;) {
    ScanStep scanned = scan_next_buffer(*engine_, *reader_);
    if (scanned.kind == ScanStep::Kind::EndOfInput) return finish_at_end(output);
    if (scanned.kind == ScanStep::Kind::Failed) {
      // The values completed before a structural error still reach the caller.
      if (std::holds_alternative<ScanFailure>(*scanned.failure)) output.collect();
      return fail(std::move(*scanned.failure));
    }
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

std::expected<StepEnd, SourceFailure> PullScan::finish_settled() {
  active_ = false;
  release_reader(/*close=*/true);
  auto finished = engine_->finish_stopped_early();
  bytes_covered_ = engine_->bytes_covered();
  if (!finished) return std::unexpected(failure_at_end(finished.error()));
  return StepEnd::Settled;
}

std::expected<StepEnd, SourceFailure> PullScan::finish_at_end(PullOutput& output) {
  active_ = false;
  release_reader(/*close=*/false);
  auto finished = engine_->finish_end_of_input();
  // A number still pending at the end of input is delivered by finishing.
  output.collect();
  if (!finished) return std::unexpected(failure_at_end(finished.error()));
  return StepEnd::EndOfInput;
}

std::unexpected<SourceFailure> PullScan::fail(SourceFailure failure) {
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
