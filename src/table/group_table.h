// The groups of a group-by: one key tuple per group in creation order, found by hashing the
// row's key tuple once and comparing with value equality (1 and 1.0 are one key; a missing
// key and an explicit null are one key). A row's keys are looked up as they are read from the
// batch, so a key value is built only for a new group.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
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

  static std::size_t hash_tuple(std::span<const BatchCell> keys);
  bool matches(std::size_t group, const Probe& probe) const;

  std::size_t key_count_;
  std::vector<Value> keys_;  // group g's key k at g * key_count_ + k
  std::vector<std::size_t> hashes_;
  absl::flat_hash_set<std::size_t, IndexHash, IndexEq> index_;
};

}  // namespace jolvan
