/*
 * Builds a tree of nodes from the walker's events and counts values by path. Each event finds its
 * node through place_of_value, which starts from the enclosing entry of open_, the stack of
 * containers around the current place. A node is known by its parent and raw name, while stats are
 * keyed by path text, so nodes with equal text share one entry. Guesses about the next member
 * spare most repeated rows a map lookup. Events must come in document order, and a container must
 * be reported before its contents.
 */
#include "profile/structural_profile.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

// Inlined: the hash runs once per scalar value.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "containers/grow_safely.h"
#include "engine/scan_error.h"
#include "text/utf8_repair.h"

namespace jolvan {
namespace {

// A member name as path text: raw bytes with invalid UTF-8 replaced.
std::string name_text(std::string_view raw_name) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(raw_name.data()),
                              raw_name.size()));
}

// Member names are short: eight bytes at a time, then the rest, beats a call to memcmp.
inline bool same_bytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const char* x = a.data();
  const char* y = b.data();
  std::size_t left = a.size();
  for (; left >= 8; left -= 8, x += 8, y += 8) {
    // memcpy reads a word at any alignment. A name of 11 bytes takes one word and then three
    // single bytes.
    std::uint64_t wx, wy;
    std::memcpy(&wx, x, 8);
    std::memcpy(&wy, y, 8);
    if (wx != wy) return false;
  }
  for (; left != 0; --left, ++x, ++y) {
    if (*x != *y) return false;
  }
  return true;
}

}  // namespace

// merge_later unites the sets of separate profiles by hash, so all of them must use the same
// function and seed, or equal texts would count twice.
std::uint64_t distinct_hash(std::string_view raw_text) {
  return XXH3_64bits_withSeed(raw_text.data(), raw_text.size(), kDistinctHashSeed);
}

StructuralProfile::StructuralProfile(std::uint64_t distinct_cap) : distinct_cap_(distinct_cap) {}

void StructuralProfile::on_container_open(ContainerKind kind, const PathView& path) {
  const std::uint32_t stats = stand_in_container(kind, path);
  count_value(stats, kind == ContainerKind::Object ? JsonType::Object : JsonType::Array);
  // The frames are the containers around this one, so a top-level container has depth 1.
  max_depth_ = std::max<std::uint64_t>(max_depth_, path.frames.size() + 1);
}

// Sets up the container's place so that its contents can be resolved, but counts no value and
// leaves the depth alone.
void StructuralProfile::on_container_entered(ContainerKind kind, const PathView& path) {
  stand_in_container(kind, path);
}

std::uint32_t StructuralProfile::stand_in_container(ContainerKind kind, const PathView& path) {
  const std::size_t depth = path.frames.size();
  const Place place = place_of_value(path);
  // Entries from this depth on belong to containers that have already closed. They are dropped so
  // that the new one lands at index `depth`, where its children look for it.
  open_.resize(depth);
  OpenContainer& opened = open_.emplace_back();
  opened.node = place.node;
  if (kind == ContainerKind::Object) {
    expect_members(opened, nodes_[place.node].first_members);
  } else if (const std::uint32_t elements = nodes_[place.node].elements; elements != kNone) {
    // An array uses only the first guess, for the one node that all its elements share.
    opened.guesses[0] = guess_of(elements);
  }
  return place.stats;
}

void StructuralProfile::on_scalar(JsonType type, std::string_view raw_text, const PathView& path) {
  const Place place = place_of_value(path);
  count_value(place.stats, type);
  PathStats& stats = stats_[place.stats];
  if (stats.overflowed) return;
  stats.distinct.insert(distinct_hash(raw_text));
  // The cap itself still counts: with a cap of 2, the third distinct text makes the set overflow
  // and frees it. After that, values at this path only add to the counts.
  if (stats.distinct.size() > distinct_cap_) {
    stats.overflowed = true;
    stats.distinct.release();
  }
}

void StructuralProfile::count_value(std::uint32_t stats_index, JsonType type) {
  PathStats& stats = stats_[stats_index];
  ++stats.count;
  ++stats.type_counts[static_cast<std::size_t>(type)];
}

StructuralProfile::Place StructuralProfile::place_of_value(const PathView& path) {
  const std::size_t depth = path.frames.size();
  if (depth == 0) {
    // All top-level values share one root node, created at the first of them.
    if (root_ == kNone) root_ = new_node(kNone, std::string(), {});
    return {root_, nodes_[root_].stats};
  }
  // Every container the walker opened was reported, so `open_` covers the enclosing ones.
  OpenContainer& parent = open_[depth - 1];
  if (!path.frames[depth - 1].is_object()) return element_place(parent);
  return member_place(parent, path.member_name(depth - 1));
}

StructuralProfile::Place StructuralProfile::element_place(OpenContainer& parent) {
  Guess& elements = parent.guesses[0];
  if (elements.node == kNone) {
    // The root's prefix is empty, so elements of a top-level array stand at "[]" and those of
    // items at "items[]". The parent is indexed again afterwards, since adding a node may move
    // nodes_.
    const std::uint32_t node = new_node(parent.node, prefixes_[parent.node] + "[]", {});
    nodes_[parent.node].elements = node;
    elements = guess_of(node);
  }
  return {elements.node, elements.stats};
}

StructuralProfile::Place StructuralProfile::member_place(OpenContainer& parent,
                                                         std::string_view raw_name) {
  for (const Guess& guess : parent.guesses) {
    if (guess.node != kNone && same_bytes({guess.name, guess.name_length}, raw_name)) {
      // Copied out first, because expect_members overwrites the guess this reference points to.
      const Place place{guess.node, guess.stats};
      parent.last_member = place.node;
      expect_members(parent, nodes_[place.node].next_members);
      return place;
    }
  }
  // The parent's number takes a fixed count of bytes at the front, so different pairs of parent
  // and name cannot form the same key.
  member_key_.assign(reinterpret_cast<const char*>(&parent.node), sizeof parent.node);
  member_key_.append(raw_name);
  std::uint32_t node;
  if (const auto found = members_.find(member_key_); found != members_.end()) {
    node = found->second;
  } else {
    const std::string& prefix = prefixes_[parent.node];
    // A member id of the root is "id", and inside user it is "user.id". The text is complete
    // before new_node adds to prefixes_, which could invalidate `prefix`.
    std::string text = prefix.empty() ? name_text(raw_name) : prefix + "." + name_text(raw_name);
    node = new_node(parent.node, std::move(text), raw_name);
    grow_for_one_more(members_);
    members_.emplace(member_key_, node);
  }
  // The newest successor goes first; the one it displaces stays as the alternative.
  std::array<std::uint32_t, 2>& hints = parent.last_member == kNone
                                            ? nodes_[parent.node].first_members
                                            : nodes_[parent.last_member].next_members;
  // Once a has been followed by b and later by c, its hints are {c, b}, and either successor is
  // found without the map. A correct guess leaves this order as it is.
  hints[1] = hints[0];
  hints[0] = node;
  parent.last_member = node;
  expect_members(parent, nodes_[node].next_members);
  return {node, nodes_[node].stats};
}

void StructuralProfile::expect_members(OpenContainer& parent,
                                       const std::array<std::uint32_t, 2>& hints) {
  parent.guesses[0] = guess_of(hints[0]);
  parent.guesses[1] = guess_of(hints[1]);
}

StructuralProfile::Guess StructuralProfile::guess_of(std::uint32_t node) const {
  // An empty guess has no node, and member_place skips it.
  if (node == kNone) return {};
  const Node& known = nodes_[node];
  return {node, known.stats, known.name_length, known.name};
}

// Appends to nodes_ and prefixes_ together, so one index serves both. Names that differ only in
// invalid bytes can become separate nodes with the same repaired text, and then share stats.
std::uint32_t StructuralProfile::new_node(std::uint32_t parent, std::string text,
                                          std::string_view raw_name) {
  Node node;
  // A top-level value stands at "$"; what it encloses is named from the empty text.
  node.stats = stats_index(parent == kNone ? std::string("$") : text);
  const std::string& name = names_.emplace_back(raw_name);
  // The node points straight into the stored string, so strings in names_ must stay where they
  // are; a short one may hold its bytes inside the object itself.
  node.name = name.data();
  node.name_length = static_cast<std::uint32_t>(name.size());
  nodes_.push_back(node);
  prefixes_.push_back(std::move(text));
  return static_cast<std::uint32_t>(nodes_.size() - 1);
}

// Matches paths by text, since node numbers mean something only within their own profile. Merging
// b, c into a, b gives a, b, c, so the calls must follow input order.
void StructuralProfile::merge_later(const StructuralProfile& later) {
  max_depth_ = std::max(max_depth_, later.max_depth_);
  for (std::size_t i = 0; i < later.paths_.size(); ++i) {
    const std::uint32_t index = stats_index(later.paths_[i]);
    PathStats& stats = stats_[index];
    const PathStats& more = later.stats_[i];
    stats.count += more.count;
    for (std::size_t t = 0; t < stats.type_counts.size(); ++t) {
      stats.type_counts[t] += more.type_counts[t];
    }
    if (stats.overflowed) continue;
    // The set only grows, so it passes the cap here exactly when one scan of both would have.
    if (!more.overflowed) {
      more.distinct.for_each([&](std::uint64_t hash) { stats.distinct.insert(hash); });
    }
    // An overflowed part has released its hashes, but the union could not be smaller than that
    // part's set, so its flag is enough.
    if (more.overflowed || stats.distinct.size() > distinct_cap_) {
      stats.overflowed = true;
      stats.distinct.release();
    }
  }
}

std::uint32_t StructuralProfile::stats_index(const std::string& text) {
  grow_for_one_more(stats_by_path_);
  // A new text gets the current size as its index, which is where the two pushes below put its
  // path and stats; a known text keeps its index.
  const auto [at, inserted] =
      stats_by_path_.try_emplace(text, static_cast<std::uint32_t>(paths_.size()));
  if (inserted) {
    paths_.push_back(text);
    stats_.emplace_back();
  }
  return at->second;
}

}  // namespace jolvan
