// Distinct values with their numbers of occurrences, kept in the order each value first
// appeared: value counts and modes list the same order whether the input was scanned in one
// piece or in ranges merged in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "containers/grow_safely.h"
#include "text/saturating.h"
#include "values/value.h"
#include "values/value_lookup.h"

namespace jolvan {

class OrderedCounts {
 public:
  using Entry = std::pair<Value, std::uint64_t>;

  // Adds `count` occurrences of `value` (a new value goes last).
  void add(const Value& value, std::uint64_t count = 1) {
    grow_for_one_more(index_);
    auto [it, inserted] = index_.try_emplace(value, entries_.size());
    if (inserted) {
      try {
        entries_.emplace_back(value, 0);
      } catch (...) {
        index_.erase(it);
        throw;
      }
    }
    std::uint64_t& total = entries_[it->second].second;
    total = saturating_add(total, count);
  }

  // Adds one occurrence of the value a scalar match's borrowed key stands for; the Value is
  // built only when the value is new.
  void add(const ScalarKey& key) {
    grow_for_one_more(index_);
    bool inserted = false;
    const auto it = index_.lazy_emplace(key, [&](const Index::constructor& construct) {
      construct(to_value(key), entries_.size());
      inserted = true;
    });
    if (inserted) {
      try {
        entries_.emplace_back(it->first, 0);
      } catch (...) {
        index_.erase(it);
        throw;
      }
    }
    std::uint64_t& total = entries_[it->second].second;
    total = saturating_add(total, std::uint64_t{1});
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
  std::vector<Entry>::const_iterator end() const { return entries_.end(); }

  void clear() {
    index_.clear();
    entries_.clear();
  }

 private:
  using Index = absl::flat_hash_map<Value, std::size_t, ValueHash, ValueEq>;

  Index index_;                 // value -> its entry
  std::vector<Entry> entries_;                      // in order of first appearance
};

}  // namespace jolvan
