/*
 * Maps key tuples to dense group indexes in creation order. A lone string key first tries a small
 * cache by text; other tuples, and cache misses, go through the hash index, which stores only
 * group numbers and reads hashes and keys from the table's vectors. A miss there appends the tuple
 * as a new group.
 */
#include "table/group_table.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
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

std::size_t GroupTable::recent_slot(std::string_view text) {
  std::uint64_t head = 0;
  // Texts shorter than eight bytes leave the rest of head zero. Texts alike in length and first
  // eight bytes share a slot, which costs only speed, since recent_group compares the whole text.
  if (!text.empty()) std::memcpy(&head, text.data(), std::min(text.size(), sizeof head));
  // The top bits of a multiplicative hash of the first bytes and the length.
  static_assert(std::has_single_bit(kRecentSlots));
  constexpr int kShift = 64 - std::countr_zero(kRecentSlots);
  return static_cast<std::size_t>(((head ^ text.size()) * 0x9e3779b97f4a7c15ull) >> kShift);
}

std::optional<std::size_t> GroupTable::recent_group(std::string_view text) const {
  const std::uint32_t slot = recent_[recent_slot(text)];
  if (slot == 0) return std::nullopt;
  // The cache serves only tables with one key column, so the group number is also the index into
  // keys_.
  const Value& key = keys_[slot - 1];
  // A string cell equals exactly the string values of the same text.
  if (key.type() != JsonType::String || key.as_string() != text) return std::nullopt;
  return slot - 1;
}

GroupTable::Found GroupTable::find_or_add(std::span<const BatchCell> keys) {
  const bool one_string = key_count_ == 1 && keys[0].kind == BatchCell::Kind::String;
  if (one_string) {
    if (const std::optional<std::size_t> group = recent_group(keys[0].text)) {
      return {*group, false};
    }
  }
  const Found found = find_or_add_hashed(keys);
  // The slot stores the group plus one in 32 bits; a group of UINT32_MAX would wrap to 0, which
  // means empty, so it is not cached.
  if (one_string && found.group < UINT32_MAX) {
    recent_[recent_slot(keys[0].text)] = static_cast<std::uint32_t>(found.group + 1);
  }
  return found;
}

GroupTable::Found GroupTable::find_or_add_hashed(std::span<const BatchCell> keys) {
  const Probe probe{keys, hash_tuple(keys)};
  if (auto found = index_.find(probe); found != index_.end()) return {*found, false};
  const std::size_t group = hashes_.size();
  for (const BatchCell& key : keys) {
    keys_.push_back(key.kind == BatchCell::Kind::Held ? *key.value : take_cell_value(key));
  }
  // The hash must be stored before the insert, because the index hashes a group number by reading
  // hashes_[group].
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
