// The Engine: all scan state of one source. It runs stage 1 and stage 2 over each buffer a
// reader lends it (on one thread in batched mode, with a stage-1 thread per buffer in
// pipelined mode), tracks absolute offsets, and finishes the scan at the end of input or
// when it stops early.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "classification_kernel/kernel.h"
#include "classification_kernel/masks.h"
#include "engine/driver.h"
#include "engine/run_mode.h"
#include "engine/scan_error.h"
#include "engine/walker.h"

namespace jolvan {

struct EngineOptions {
  RunMode mode = RunMode::Batched;
  // The stage-1 kernel; null means the process's active kernel.
  const KernelDescriptor* kernel = nullptr;
  WalkerHooks hooks;
};

// How a finished scan went, when it did not fail.
struct ScanSummary {
  // After an early stop: the absolute offset just after the last scanned buffer. Nothing when
  // the scan read to the end of its input.
  std::optional<std::uint64_t> bytes_covered;
};

class Engine {
 public:
  Engine(std::vector<Driver> drivers, EngineOptions options);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Runs both stages over one buffer, to its end. Never fails: a structural error is kept in
  // the error slot. An empty buffer does nothing (the caller treats it as end of input).
  void scan(std::span<const std::uint8_t> buffer);

  // Returns and clears the error slot. Call it after every scan.
  std::optional<ScanError> take_error() { return walker_.take_error(); }

  // Moves the base offset past a scanned buffer of `length` bytes (saturating).
  void advance(std::size_t length);

  // Every query of every driver needs no more input: stopped, at its limit, or satisfied.
  // A scan without drivers is never settled.
  bool settled() const;

  // End of input: a carried atom is handled, a carried string or open containers are errors
  // at the end offset. Fails with the error slot's content, if any.
  std::expected<ScanSummary, ScanError> finish_end_of_input();

  // Early stop: bytes covered become the base offset and anything carried is dropped. Fails
  // with the error slot's content, if any.
  std::expected<ScanSummary, ScanError> finish_stopped_early();

  std::uint64_t base_offset() const { return base_offset_; }
  // The scan so far ended between two top-level values with nothing carried over (stage 1's
  // carry included): an engine that starts afresh at the base offset would go on exactly like
  // this one. This is what makes a cut between two byte ranges valid.
  // When the cuts fall between the elements of one top-level array (see
  // cut_between_root_array_elements), a valid cut is one between two of its elements instead.
  bool at_clean_boundary() const {
    const bool between_values = cuts_between_root_array_elements_
                                    ? walker_.between_root_array_elements()
                                    : walker_.between_top_level_values();
    return between_values && carry_ == ClassifierCarry{};
  }
  // Makes this scan one of the ranges of a single top-level array cut between its elements.
  // `starts_inside`: the range begins after a cut, just after a comma between two elements, so
  // the scan starts inside the array; the first range starts at the array itself.
  void cut_between_root_array_elements(bool starts_inside) {
    cuts_between_root_array_elements_ = true;
    if (starts_inside) walker_.enter_root_array_after_comma();
  }
  bool stopped_early() const { return stopped_early_; }
  std::optional<std::uint64_t> bytes_covered() const { return bytes_covered_; }
  RunMode mode() const { return mode_; }
  const ClassifierCarry& carry() const { return carry_; }

  std::vector<Driver>& drivers() { return walker_.drivers(); }
  const std::vector<Driver>& drivers() const { return walker_.drivers(); }
  RawSpanCapture& raw_spans() { return walker_.raw_spans(); }
  const Walker& walker() const { return walker_; }

 private:
  void classify_and_walk_batched(const std::uint8_t* bytes, std::size_t block_count);
  void classify_and_walk_pipelined(const std::uint8_t* bytes, std::size_t block_count);
  std::expected<ScanSummary, ScanError> result();

  RunMode mode_;
  const KernelDescriptor* kernel_;
  ClassifierCarry carry_;
  Walker walker_;
  std::uint64_t base_offset_ = 0;
  bool stopped_early_ = false;
  bool cuts_between_root_array_elements_ = false;
  std::optional<std::uint64_t> bytes_covered_;
};

}  // namespace jolvan
