// What a ranged run asks of its client: a fresh scan (a part) for the bytes from a given offset,
// and how a finished part joins the results of the bytes before it. Queries, group-bys and
// profiles plug their own parts into the one mechanism that plans, scans, checks and merges.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/engine.h"
#include "run/host.h"
#include "run/scan_step.h"

namespace jolvan {

// The scan of one range (and, across a wrong cut, of the ranges after it): an engine that
// stands at the range's start, and whatever the client gathers from it.
class RangePart {
 public:
  virtual ~RangePart() = default;
  virtual Engine& engine() = 0;
  // After every buffer the part has scanned, on the thread that scanned it (a worker or the
  // calling thread): room to fold what the buffer completed.
  virtual void after_buffer() {}
};

// What the calling thread offers a client while it merges.
class RangeRunControl {
 public:
  virtual ~RangeRunControl() = default;
  // Runs `action` with the host's lock held.
  virtual void with_lock(const std::function<void()>& action) = 0;
  // With the lock held: runs pending signal handlers; false when one failed (the run aborts).
  virtual bool check_signals() = 0;
  // Ends the run with a host failure (the first one given is kept).
  virtual void abort_with(HostError error) = 0;
};

// Every call but build_part is made on the calling thread, in range order, without the lock.
class RangeClient {
 public:
  virtual ~RangeClient() = default;

  // A fresh part whose engine stands at `start` (counting offsets from there); null when memory
  // ran out. Called from several threads at once.
  virtual std::unique_ptr<RangePart> build_part(std::uint64_t start) const = 0;

  // `tail` has scanned one more range: its own or, across a wrong cut, the next one.
  virtual void took_range(RangePart& /*tail*/, RangeRunControl& /*control*/) {}

  // `tail` ended at a valid cut at byte `end`: its results join those of every byte before it.
  // True when the run ends there (the client then holds its answer).
  virtual bool fold(std::unique_ptr<RangePart> tail, std::uint64_t end,
                    RangeRunControl& control) = 0;

  // The run ends with `failure`, met by `tail` after every byte before `tail` was folded.
  virtual void fail(RangePart& tail, SourceFailure failure) = 0;

  // The input ended cleanly in `tail` (its engine finished without error).
  virtual void finish(RangePart& tail) = 0;
};

}  // namespace jolvan
