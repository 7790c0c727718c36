// The hash set behind distinct counts, against std::unordered_set.
#include "profile/distinct_set.h"

#include <gtest/gtest.h>

#include <random>
#include <unordered_set>

namespace jolvan {
namespace {

TEST(DistinctSet, CountsLikeAStandardSet) {
  std::mt19937_64 random(7);
  DistinctSet set;
  std::unordered_set<std::uint64_t> expected;
  for (int i = 0; i < 20'000; ++i) {
    // Few values repeat often; 0 and hashes sharing their low bits are among them.
    std::uint64_t hash = random() % 3 == 0 ? random() % 50 : random();
    if (i % 97 == 0) hash = (hash << 20) | 5;
    set.insert(hash);
    expected.insert(hash);
    ASSERT_EQ(set.size(), expected.size()) << i;
  }
}

TEST(DistinctSet, ZeroIsAValueLikeAnyOther) {
  DistinctSet set;
  set.insert(0);
  set.insert(0);
  EXPECT_EQ(set.size(), 1u);
  set.insert(8);  // lands in the slot an index of 0 would pick
  set.insert(16);
  EXPECT_EQ(set.size(), 3u);
  for (std::uint64_t h = 1; h < 100; ++h) set.insert(h * 8);
  EXPECT_EQ(set.size(), 100u);
}

TEST(DistinctSet, ReleaseGivesTheMemoryBack) {
  DistinctSet set;
  for (std::uint64_t h = 1; h <= 1000; ++h) set.insert(h * 0x9E3779B97F4A7C15ULL);
  EXPECT_EQ(set.size(), 1000u);
  EXPECT_LE(set.capacity(), 2048u);
  set.release();
  EXPECT_TRUE(set.empty());
  EXPECT_EQ(set.capacity(), 0u);
}

}  // namespace
}  // namespace jolvan
