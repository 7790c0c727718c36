// The distinct scalar texts of one path, as a set of their 64-bit hashes: one open-addressed
// array in which a hash is its own key, so a lookup touches one cache line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jolvan {

class DistinctSet {
 public:
  // Adds `hash` (already well mixed) unless it is there.
  void insert(std::uint64_t hash) {
    if (hash == 0) {
      size_ += has_zero_ ? 0 : 1;
      has_zero_ = true;
      return;
    }
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(hash);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Slots held, for checking that a released set holds no memory.
  std::size_t capacity() const { return slots_.capacity(); }

  // Calls `action(hash)` for every hash held.
  template <typename Action>
  void for_each(Action action) const {
    if (has_zero_) action(std::uint64_t{0});
    for (const std::uint64_t hash : slots_) {
      if (hash != 0) action(hash);
    }
  }

  // Forgets every hash and gives the memory back.
  void release() {
    std::vector<std::uint64_t>().swap(slots_);
    size_ = 0;
    has_zero_ = false;
  }

 private:
  static constexpr std::size_t kFirstSlots = 8;

  // Slots hold 0 when empty, which is why the hash 0 is kept aside.
  void place(std::uint64_t hash) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      if (slots_[i] == hash) return;
      if (slots_[i] == 0) {
        slots_[i] = hash;
        ++size_;
        return;
      }
    }
  }

  void grow() {
    std::vector<std::uint64_t> old(slots_.empty() ? kFirstSlots : slots_.size() * 2, 0);
    old.swap(slots_);
    size_ = has_zero_ ? 1 : 0;
    for (const std::uint64_t hash : old) {
      if (hash != 0) place(hash);
    }
  }

  std::vector<std::uint64_t> slots_;  // a power of two in size, at most half full
  std::size_t size_ = 0;
  bool has_zero_ = false;
};

}  // namespace jolvan
