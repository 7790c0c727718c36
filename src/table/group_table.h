// The groups of a group-by: one key tuple per group in creation order, found by hashing the
// row's key tuple once and comparing with value equality (1 and 1.0 are one key; a missing
// key and an explicit null are one key). A row's keys are looked up as they are read from the
// batch, so a key value is built only for a new group; a single string key seen lately is
// found by its text alone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "table/batch_column.h"
#include "values/value.h"

namespace jolvan {

class GroupTable {
 public:
  explicit GroupTable(std::size_t key_count);
  // The index refers back to the table.
  GroupTable(const GroupTable&) = delete;
  GroupTable& operator=(const GroupTable&) = delete;

  struct Found {
    std::size_t group;
    bool created;
  };

  // The group of a key tuple (one cell per key column), created with a copy of the tuple's
  // values when it is new.
  Found find_or_add(std::span<const BatchCell> keys);

  std::size_t size() const { return hashes_.size(); }
  // The key tuple of a group.
  std::span<Value> keys_of(std::size_t group) {
    return std::span(keys_).subspan(group * key_count_, key_count_);
  }

  // Key column `k` of every group in creation order, moved out of the table.
  std::vector<Value> take_key_column(std::size_t k);

 private:
  // What a row looks up: its key tuple and the tuple's hash.
  struct Probe {
    std::span<const BatchCell> keys;
    std::size_t hash;
  };

  // The set holds group indexes; hashing and equality look through to the groups' tuples, and
  // also take a probe, so a lookup builds nothing.
  struct IndexHash {
    using is_transparent = void;
    const GroupTable* table;
    std::size_t operator()(std::size_t group) const { return table->hashes_[group]; }
    std::size_t operator()(const Probe& probe) const { return probe.hash; }
  };
  struct IndexEq {
    using is_transparent = void;
    const GroupTable* table;
    bool operator()(std::size_t a, std::size_t b) const { return a == b; }
    bool operator()(std::size_t group, const Probe& probe) const {
      return table->matches(group, probe);
    }
    bool operator()(const Probe& probe, std::size_t group) const {
      return table->matches(group, probe);
    }
  };

  // find_or_add through the hash of the tuple.
  Found find_or_add_hashed(std::span<const BatchCell> keys);
  static std::size_t hash_tuple(std::span<const BatchCell> keys);
  bool matches(std::size_t group, const Probe& probe) const;

  // Rows keyed by one string mostly repeat a few keys (event types, countries): the group of
  // each key text seen lately, in a slot chosen by its first bytes, answers such a row without
  // the value hash and the index. A slot holds a group number plus one (0: empty).
  static constexpr std::size_t kRecentSlots = 64;
  static std::size_t recent_slot(std::string_view text);
  std::optional<std::size_t> recent_group(std::string_view text) const;

  std::array<std::uint32_t, kRecentSlots> recent_{};

  std::size_t key_count_;
  std::vector<Value> keys_;  // group g's key k at g * key_count_ + k
  std::vector<std::size_t> hashes_;
  absl::flat_hash_set<std::size_t, IndexHash, IndexEq> index_;
};

}  // namespace jolvan
