// The structural profile of one scan: the walker tells it of every container and scalar, and
// it counts values, JSON types and distinct scalar texts per path text ("$" for a top-level
// value, "a.b" for members, "[]" for array elements), in first-seen order.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/scan_hooks.h"
#include "profile/path_stats.h"

namespace jolvan {

// The seed of the distinct-value hashes; fixed so that runs agree.
inline constexpr std::uint64_t kDistinctHashSeed = 0x6a6f6c76616e3131ULL;

// The 64-bit hash a scalar's raw text enters the distinct set with.
std::uint64_t distinct_hash(std::string_view raw_text);

class StructuralProfile final : public ProfileHook {
 public:
  explicit StructuralProfile(std::uint64_t distinct_cap);

  void on_container_open(ContainerKind kind, const PathView& path) override;
  void on_scalar(JsonType type, std::string_view raw_text, const PathView& path) override;
  // Stands in the container for what follows, without counting it (its path exists from
  // then on, with no value until one is counted).
  void on_container_entered(ContainerKind kind, const PathView& path) override;

  // Path texts in the order a value first appeared at each; stats(i) belongs to paths()[i].
  const std::vector<std::string>& paths() const { return paths_; }
  const PathStats& stats(std::size_t i) const { return stats_[i]; }
  PathStats& stats(std::size_t i) { return stats_[i]; }
  // The deepest container nesting seen: 1 for a top-level container, 0 when none opened.
  std::uint64_t max_depth() const { return max_depth_; }
  std::uint64_t distinct_cap() const { return distinct_cap_; }

  // Takes in the profile of the bytes that came after this one's (with the same cap), as if
  // this profile had gone on through them: later's paths join in their first-seen order, counts
  // add, distinct sets unite under the cap, the depths give their maximum.
  void merge_later(const StructuralProfile& later);

 private:
  // The place of a container opening at `path`, and the container as the innermost open one.
  std::uint32_t stand_in_container(ContainerKind kind, const PathView& path);

  static constexpr std::uint32_t kNone = UINT32_MAX;

  // One way of reaching a path: the root, an array's elements, or a member name (raw bytes)
  // of an object node. Several nodes can share a path text (a member "a.b" and a member "b"
  // inside "a"), and so share the stats of that text. Only what every value consults is kept
  // here; names and path texts live apart, by node index.
  struct Node {
    std::uint32_t stats = 0;
    std::uint32_t elements = kNone;  // the node of this node's array elements
    // The members that came first, and those that came after this one, the last two times
    // they changed: records of one stream mostly repeat their members in the same order, with
    // a few alternatives.
    std::array<std::uint32_t, 2> first_members{kNone, kNone};
    std::array<std::uint32_t, 2> next_members{kNone, kNone};
    std::uint32_t name_length = 0;
    const char* name = nullptr;  // the raw member name, kept in `names_`
  };

  // A child that the next value of a container may stand at, read ahead when the previous
  // value is counted, so that checking it waits on no memory.
  struct Guess {
    std::uint32_t node = kNone;
    std::uint32_t stats = 0;
    std::uint32_t name_length = 0;
    const char* name = nullptr;
  };

  // An open container: its node, the member of it that held the latest value, and the guesses
  // for the next value (an array's element node, or an object's likely next members).
  struct OpenContainer {
    std::uint32_t node = 0;
    std::uint32_t last_member = kNone;
    std::array<Guess, 2> guesses;
  };

  // Where a value stands: its node and that node's stats.
  struct Place {
    std::uint32_t node;
    std::uint32_t stats;
  };

  // The place of a value enclosed by the containers of `path`.
  Place place_of_value(const PathView& path);
  Place element_place(OpenContainer& parent);
  Place member_place(OpenContainer& parent, std::string_view raw_name);
  void expect_members(OpenContainer& parent, const std::array<std::uint32_t, 2>& hints);
  Guess guess_of(std::uint32_t node) const;
  std::uint32_t new_node(std::uint32_t parent, std::string text, std::string_view raw_name);
  std::uint32_t stats_index(const std::string& text);
  void count_value(std::uint32_t stats, JsonType type);

  std::uint64_t distinct_cap_;
  std::uint64_t max_depth_ = 0;
  std::uint32_t root_ = kNone;
  std::vector<Node> nodes_;
  // By node: the raw member name (a deque, so that names never move once made) and the path
  // text children are built on.
  std::deque<std::string> names_;
  std::vector<std::string> prefixes_;
  std::vector<OpenContainer> open_;
  // Member nodes by their parent node's index (4 bytes) followed by the raw member name.
  absl::flat_hash_map<std::string, std::uint32_t> members_;
  std::string member_key_;
  std::vector<std::string> paths_;
  std::vector<PathStats> stats_;
  absl::flat_hash_map<std::string, std::uint32_t> stats_by_path_;
};

}  // namespace jolvan
