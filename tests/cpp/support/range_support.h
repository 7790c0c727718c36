// Test support for runs in parallel byte ranges: an input held in a string, a host that only
// checks the lock, and sets of range starts to try (every line start, and random offsets that
// mostly cut inside values).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "run/host.h"
#include "source/range_input.h"

namespace jolvan::testing {

// An input held in a string whose serial reader cuts buffers of `serial` bytes; reads that reach
// `failing_offset` fail.
class StringRangeInput final : public RangeInput {
 public:
  StringRangeInput(std::string bytes, std::size_t serial)
      : bytes_(std::move(bytes)), serial_(serial) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::size_t serial_buffer_size() const override { return serial_; }
  std::expected<std::span<const std::uint8_t>, IoError> read(
      std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>&) const override {
    if (offset >= bytes_.size()) return std::span<const std::uint8_t>{};
    length = std::min<std::size_t>(length, bytes_.size() - offset);
    if (failing_offset && offset <= *failing_offset && *failing_offset < offset + length) {
      return std::unexpected(IoError{IoError::Kind::Os, "disk on fire"});
    }
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes_.data()) + offset, length);
  }
  const std::string& bytes() const { return bytes_; }

  std::optional<std::uint64_t> failing_offset;

 private:
  std::string bytes_;
  std::size_t serial_;
};

class LockHost final : public Host {
 public:
  void release_lock() override { EXPECT_TRUE(std::exchange(locked_, false)); }
  void acquire_lock() override { EXPECT_FALSE(std::exchange(locked_, true)); }
  std::expected<void, HostError> check_signals() override {
    EXPECT_TRUE(locked_);
    if (interrupt) return std::unexpected(HostError{"interrupted"});
    return {};
  }
  bool interrupt = false;

 private:
  bool locked_ = true;
};

// The lines of `lines` (each ended by a line feed) as the elements of one top-level array, an
// element per line.
inline std::string lines_as_array(const std::string& lines) {
  std::string array = "[\n";
  for (std::size_t at = 0, next; (next = lines.find('\n', at)) != std::string::npos;
       at = next + 1) {
    array += (at == 0 ? "" : ",\n") + lines.substr(at, next - at);
  }
  return array + "\n]\n";
}

// Every line start, and six sets of random offsets (mostly wrong cuts).
inline std::vector<std::vector<std::uint64_t>> start_layouts(const std::string& json,
                                                             std::uint64_t seed = 7) {
  std::vector<std::vector<std::uint64_t>> layouts;
  std::vector<std::uint64_t> lines{0};
  for (std::size_t i = 0; i + 1 < json.size(); ++i) {
    if (json[i] == '\n') lines.push_back(i + 1);
  }
  layouts.push_back(lines);
  std::mt19937_64 random(seed);
  for (int layout = 0; layout < 6; ++layout) {
    std::vector<std::uint64_t> starts{0};
    for (std::uint64_t at = 1; at < json.size(); at += 1 + random() % 90) starts.push_back(at);
    layouts.push_back(starts);
  }
  return layouts;
}

}  // namespace jolvan::testing
