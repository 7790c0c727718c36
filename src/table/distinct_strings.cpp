#include "table/distinct_strings.h"

#include <array>
#include <cstring>

#include <absl/hash/hash.h>

#include "containers/grow_safely.h"

namespace jolvan {

std::uint64_t DistinctStrings::hash_text(std::string_view text) { return absl::HashOf(text); }

std::string_view DistinctStrings::EntryEq::text_of(const Entry& entry) const {
  if (entry.size <= kInlineBytes) return std::string_view(entry.bytes, entry.size);
  std::uint64_t offset = 0;
  std::memcpy(&offset, entry.bytes, sizeof offset);
  return std::string_view(*text).substr(offset, entry.size);
}

DistinctStrings::Entry DistinctStrings::new_entry(const Probe& probe) {
  Entry entry;
  entry.hash = probe.hash;
  entry.size = static_cast<std::uint32_t>(probe.text.size());
  if (probe.text.size() <= kInlineBytes) {
    std::memcpy(entry.bytes, probe.text.data(), probe.text.size());
  } else {
    const std::uint64_t offset = text_.size();
    text_.append(probe.text);
    std::memcpy(entry.bytes, &offset, sizeof offset);
  }
  return entry;
}

void DistinctStrings::add_group() { sets_.emplace_back(0, EntryHash{}, EntryEq{&text_}); }

void DistinctStrings::insert(std::size_t group, std::string_view text) {
  insert(group, Probe{text, hash_text(text)});
}

void DistinctStrings::insert(std::size_t group, const Probe& probe) {
  Set& set = sets_[group];
  grow_for_one_more(set);
  // The bytes are kept only for a string the set did not hold.
  set.lazy_emplace(probe, [&](const Set::constructor& construct) {
    construct(new_entry(probe));
  });
}

void DistinctStrings::merge_group(std::size_t group, const DistinctStrings& later,
                                  std::size_t later_group) {
  const EntryEq later_text{&later.text_};
  const Set& strings = later.sets_[later_group];
  const Set& into = sets_[group];
  // The sets of a merge are mostly larger than the caches, so each lookup would wait on
  // memory: the slots of the strings a few places ahead are fetched while one is inserted.
  // The later strings come with their hashes: none is hashed again.
  constexpr std::size_t kAhead = 8;
  std::array<Probe, kAhead> ahead;
  std::size_t taken = 0;
  for (const Entry& entry : strings) {
    const Probe probe{later_text.text_of(entry), entry.hash, &entry};
    into.prefetch(probe);
    if (taken >= kAhead) insert(group, ahead[taken % kAhead]);
    ahead[taken % kAhead] = probe;
    ++taken;
  }
  for (std::size_t i = taken > kAhead ? taken - kAhead : 0; i < taken; ++i) {
    insert(group, ahead[i % kAhead]);
  }
}

void DistinctStrings::release() {
  std::vector<Set>().swap(sets_);
  std::string().swap(text_);
}

}  // namespace jolvan
