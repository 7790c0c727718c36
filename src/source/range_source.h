// Where the ranges of a parallel scan come from: cut up front over an input read at any offset
// (a plain file, bytes), or produced one after another as a compressed source is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "source/range_input.h"

namespace jolvan {

// The bytes [start, end) of a source, in the offsets of its (decoded) stream.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

class RangeSource {
 public:
  virtual ~RangeSource() = default;

  // Range `index` (0 first), waiting until it is known; nothing when the source has fewer
  // ranges, or once stop() was called. Safe to call from several threads.
  virtual std::optional<ByteRange> range(std::size_t index) = 0;

  // The bytes of the ranges. A range's bytes, and the 64 bytes on each side of it, can be read
  // until the ranges before it are released.
  virtual const RangeInput& input() const = 0;

  // No range before `index` will be read again.
  virtual void release_before(std::size_t /*index*/) {}

  // No more ranges are wanted: waiters are woken and get nothing.
  virtual void stop() {}
};

// Ranges cut up front: `starts` begins with 0, and the last range ends at the input's end.
class PlannedRanges final : public RangeSource {
 public:
  PlannedRanges(std::unique_ptr<RangeInput> input, std::vector<std::uint64_t> starts)
      : owned_(std::move(input)), input_(*owned_), starts_(std::move(starts)) {}
  // Over an input that outlives it.
  PlannedRanges(const RangeInput& input, std::vector<std::uint64_t> starts)
      : input_(input), starts_(std::move(starts)) {}

  std::optional<ByteRange> range(std::size_t index) override;
  const RangeInput& input() const override { return input_; }
  std::size_t range_count() const { return starts_.size(); }
  std::span<const std::uint64_t> starts() const { return starts_; }
  // Every range before `index` is merged, so both ranges beside the cut that starts range
  // `index - 1` are scanned. Each worker released its own range as it went, but each may
  // have mapped the other's bytes beside the cut back in, after their owner let them go.
  void release_before(std::size_t index) override;

 private:
  std::unique_ptr<RangeInput> owned_;
  const RangeInput& input_;
  std::vector<std::uint64_t> starts_;
};

}  // namespace jolvan
