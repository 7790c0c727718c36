// Growing absl hash tables through grow_for_one_more: a failed allocation leaves the table
// whole and usable, and growth keeps every element.
#include "containers/grow_safely.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <new>
#include <string>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

namespace jolvan {
namespace {

// Fails every allocation once `allocations_left` reaches zero.
inline std::size_t allocations_left = SIZE_MAX;

// Holds no state: every instance and rebound copy draws on the one global allocations_left, so all
// of them compare equal and memory taken through one can be returned through another.
template <typename T>
struct RationedAllocator {
  using value_type = T;
  RationedAllocator() = default;
  // Containers rebind the allocator to their own internal types through this conversion; there is
  // nothing to carry over.
  template <typename U>
  RationedAllocator(const RationedAllocator<U>&) {}
  T* allocate(std::size_t n) {
    // Tested before the decrement, so an exhausted budget stays at zero and does not wrap round to
    // SIZE_MAX.
    if (allocations_left == 0) throw std::bad_alloc();
    --allocations_left;
    return std::allocator<T>().allocate(n);
  }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  template <typename U>
  bool operator==(const RationedAllocator<U>&) const { return true; }
};

using RationedSet = absl::flat_hash_set<std::string, absl::Hash<std::string>,
                                        std::equal_to<std::string>, RationedAllocator<std::string>>;
using RationedMap =
    absl::flat_hash_map<int, std::size_t, absl::Hash<int>, std::equal_to<int>,
                        RationedAllocator<std::pair<const int, std::size_t>>>;

std::string key(std::size_t i) { return "key number " + std::to_string(i) + " of many"; }

TEST(GrowForOneMore, AFailedAllocationLeavesTheTableWhole) {
  for (std::size_t budget : {0u, 1u, 2u, 5u, 9u}) {
    SCOPED_TRACE(budget);
    auto table = std::make_unique<RationedSet>();
    allocations_left = budget;
    std::size_t inserted = 0;
    try {
      // Only bad_alloc ends this loop. The count rises after an insert has finished, so when
      // growth throws, inserted equals the number of keys in the table.
      for (;; ++inserted) {
        grow_for_one_more(*table);
        table->insert(key(inserted));  // the strings' own memory is not rationed
      }
    } catch (const std::bad_alloc&) {
    }
    // Lifted before the checks because the growth below must be able to allocate, and the counter
    // outlives this test.
    allocations_left = SIZE_MAX;
    ASSERT_EQ(table->size(), inserted);
    for (std::size_t i = 0; i < inserted; ++i) EXPECT_TRUE(table->contains(key(i))) << i;
    // Still usable, and destroyed cleanly.
    grow_for_one_more(*table);
    table->insert("one more");
    EXPECT_EQ(table->size(), inserted + 1);
    table.reset();
  }
}

TEST(GrowForOneMore, KeepsEveryEntryWhileGrowing) {
  RationedMap counts;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 10'000; ++i) {
      // Rounds two and three call this for keys already present; their counts must survive it.
      grow_for_one_more(counts);
      ++counts[i];
    }
  }
  ASSERT_EQ(counts.size(), 10'000u);
  for (int i = 0; i < 10'000; ++i) EXPECT_EQ(counts.at(i), 3u) << i;
}

}  // namespace
}  // namespace jolvan
