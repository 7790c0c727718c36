#include "table/group_table.h"

#include <utility>

#include <absl/hash/hash.h>

#include "containers/grow_safely.h"

namespace jolvan {

GroupTable::GroupTable(std::size_t key_count)
    : key_count_(key_count), index_(0, IndexHash{this}, IndexEq{this}) {}

std::size_t GroupTable::hash_tuple(std::span<const BatchCell> keys) {
  // A missing key hashes as null, so both land in one group.
  std::size_t hash = 0;
  for (const BatchCell& key : keys) hash = absl::HashOf(hash, hash_cell(key));
  return hash;
}

bool GroupTable::matches(std::size_t group, const Probe& probe) const {
  const Value* stored = keys_.data() + group * key_count_;
  for (std::size_t k = 0; k < key_count_; ++k) {
    if (!cell_equals(probe.keys[k], stored[k])) return false;
  }
  return true;
}

GroupTable::Found GroupTable::find_or_add(std::span<const BatchCell> keys) {
  const Probe probe{keys, hash_tuple(keys)};
  if (auto found = index_.find(probe); found != index_.end()) return {*found, false};
  const std::size_t group = hashes_.size();
  for (const BatchCell& key : keys) {
    keys_.push_back(key.kind == BatchCell::Kind::Held ? *key.value : take_cell_value(key));
  }
  hashes_.push_back(probe.hash);
  grow_for_one_more(index_);
  index_.insert(group);
  return {group, true};
}

std::vector<Value> GroupTable::take_key_column(std::size_t k) {
  std::vector<Value> column;
  column.reserve(size());
  for (std::size_t group = 0; group < size(); ++group) {
    column.push_back(std::move(keys_[group * key_count_ + k]));
  }
  return column;
}

}  // namespace jolvan
