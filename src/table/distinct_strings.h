// The distinct strings of every group of one count_unique aggregate. A group's set holds small
// entries: a string's hash, and its bytes when it is short, or else where its bytes lie in one
// text shared by the groups. So a lookup hashes the string once and builds nothing, a set grows
// without hashing again, and merging the sets of a later piece of the input compares stored
// hashes before any text (and the bytes of a short string where its entry is).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace jolvan {

class DistinctStrings {
 public:
  DistinctStrings() = default;
  // The sets refer to text_ through their equality.
  DistinctStrings(const DistinctStrings&) = delete;
  DistinctStrings& operator=(const DistinctStrings&) = delete;

  // An empty set for the group just created.
  void add_group();

  // Adds `text` (a decoded string) to the set of `group`.
  void insert(std::size_t group, std::string_view text);

  // Adds every string of `later_group` in `later` to the set of `group`.
  void merge_group(std::size_t group, const DistinctStrings& later, std::size_t later_group);

  std::size_t size(std::size_t group) const { return sets_[group].size(); }

  // Gives back every set and the text.
  void release();

 private:
  // Strings up to this long are kept in their entries.
  static constexpr std::size_t kInlineBytes = 12;
  struct Entry {
    std::uint64_t hash = 0;
    std::uint32_t size = 0;  // a string is one token, at most 64 MiB
    // The string (size <= kInlineBytes), or its offset in text_ (8 bytes).
    char bytes[kInlineBytes] = {};
  };
  // A string looked up with its hash; a string merged in from another set also brings its
  // entry, whose inline bytes compare at a fixed width.
  struct Probe {
    std::string_view text;
    std::uint64_t hash = 0;
    const Entry* entry = nullptr;
  };
  struct EntryHash {
    using is_transparent = void;
    std::size_t operator()(const Entry& entry) const { return entry.hash; }
    std::size_t operator()(const Probe& probe) const { return probe.hash; }
  };
  struct EntryEq {
    using is_transparent = void;
    const std::string* text;
    std::string_view text_of(const Entry& entry) const;
    bool operator()(const Entry& a, const Entry& b) const {
      return a.hash == b.hash && text_of(a) == text_of(b);
    }
    bool operator()(const Entry& entry, const Probe& probe) const {
      if (entry.hash != probe.hash) return false;
      if (probe.entry != nullptr && entry.size <= kInlineBytes) {
        // Inline bytes are zero past the string's end.
        return entry.size == probe.entry->size &&
               std::memcmp(entry.bytes, probe.entry->bytes, kInlineBytes) == 0;
      }
      return text_of(entry) == probe.text;
    }
    bool operator()(const Probe& probe, const Entry& entry) const { return (*this)(entry, probe); }
  };
  using Set = absl::flat_hash_set<Entry, EntryHash, EntryEq>;

  static std::uint64_t hash_text(std::string_view text);
  // The entry of a string not in the set yet (the bytes of a long one go to text_).
  Entry new_entry(const Probe& probe);
  void insert(std::size_t group, const Probe& probe);

  std::string text_;  // the bytes of every distinct string of every group
  std::vector<Set> sets_;
};

}  // namespace jolvan
