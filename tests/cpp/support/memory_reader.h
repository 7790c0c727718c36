// A SourceReader over bytes held in memory, cut into buffers of a chosen size or at chosen
// offsets. Each buffer is its own exact-size allocation, made up front, so a read past a
// buffer's end is caught by memory checkers and reading allocates nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "source/source_reader.h"

namespace jolvan {

class MemoryReader final : public SourceReader {
 public:
  // Buffers of `buffer_size` bytes (the last one shorter).
  static MemoryReader with_buffer_size(std::string_view bytes, std::size_t buffer_size) {
    std::vector<std::size_t> cuts;
    const std::size_t step = std::max<std::size_t>(buffer_size, 1);
    for (std::size_t at = step; at < bytes.size(); at += step) cuts.push_back(at);
    return MemoryReader(bytes, cuts);
  }

  // Buffers that end at each of `cuts` (offsets into `bytes`, in any order; out-of-range and
  // repeated ones are ignored, so no buffer is empty).
  static MemoryReader with_cuts(std::string_view bytes, std::vector<std::size_t> cuts) {
    return MemoryReader(bytes, std::move(cuts));
  }

  // The `call`-th call of next() (0-based) fails with `error` instead of reading.
  void fail_at(std::size_t call, IoError error) {
    failing_call_ = call;
    failure_ = std::move(error);
  }

  // The `call`-th call of next() (0-based) throws std::bad_alloc, as an allocation would.
  void run_out_of_memory_at(std::size_t call) { out_of_memory_call_ = call; }

  std::expected<std::span<const std::uint8_t>, IoError> next() override {
    const std::size_t call = calls_++;
    if (out_of_memory_call_ && call == *out_of_memory_call_) throw std::bad_alloc();
    if (failing_call_ && call == *failing_call_) return std::unexpected(failure_);
    if (next_buffer_ == buffers_.size()) return std::span<const std::uint8_t>{};
    return std::span<const std::uint8_t>(buffers_[next_buffer_++]);
  }

  void close() override { ++close_calls_; }
  bool exhausted() const override { return next_buffer_ == buffers_.size(); }

  std::size_t calls() const { return calls_; }
  std::size_t close_calls() const { return close_calls_; }
  std::size_t buffers_handed_out() const { return next_buffer_; }
  std::size_t buffer_count() const { return buffers_.size(); }

 private:
  MemoryReader(std::string_view bytes, std::vector<std::size_t> cuts) {
    std::sort(cuts.begin(), cuts.end());
    std::size_t start = 0;
    for (const std::size_t cut : cuts) {
      if (cut <= start || cut >= bytes.size()) continue;
      add_buffer(bytes.substr(start, cut - start));
      start = cut;
    }
    if (start < bytes.size()) add_buffer(bytes.substr(start));
  }

  void add_buffer(std::string_view piece) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(piece.data());
    buffers_.emplace_back(data, data + piece.size());
  }

  std::vector<std::vector<std::uint8_t>> buffers_;
  std::size_t next_buffer_ = 0;
  std::size_t calls_ = 0;
  std::size_t close_calls_ = 0;
  std::optional<std::size_t> failing_call_;
  std::optional<std::size_t> out_of_memory_call_;
  IoError failure_;
};

}  // namespace jolvan
