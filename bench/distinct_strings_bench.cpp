// count_unique's string sets: the fold of each range's rows into sets of the range's own, and
// the merge of those sets into the growing sets of every range before, in the proportions of
// the group_by workload of bench/group_by_peers.py (seven event types, 340,000 rows, about
// 150,000 distinct logins, 50 ranges). Prints the best of five runs of each phase; the merge
// runs on the calling thread of a ranged group-by, so its time adds to the wall time there.
//
// Usage: distinct_strings_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "table/distinct_strings.h"

namespace {

constexpr int kGroups = 7;
constexpr int kRows[kGroups] = {147280, 22673, 34137, 68111, 11319, 33707, 22529};
constexpr int kLogins[kGroups] = {52000, 19000, 26000, 40000, 10500, 26000, 19000};
constexpr int kRanges = 50;

using Range = std::vector<std::pair<int, std::string>>;  // (group, login) per row

std::vector<Range> make_ranges() {
  std::mt19937_64 random(1);
  std::vector<Range> ranges(kRanges);
  for (Range& range : ranges) {
    for (int group = 0; group < kGroups; ++group) {
      for (int row = 0; row < kRows[group] / kRanges; ++row) {
        range.emplace_back(group, "user" + std::to_string(random() % kLogins[group]));
      }
    }
    std::shuffle(range.begin(), range.end(), random);
  }
  return ranges;
}

}  // namespace

int main() {
  using Clock = std::chrono::steady_clock;
  const std::vector<Range> ranges = make_ranges();
  double best_fold = 1e9, best_merge = 1e9;
  std::size_t distinct = 0;
  for (int run = 0; run < 5; ++run) {
    Clock::duration fold{}, merge{};
    jolvan::DistinctStrings merged;
    for (int group = 0; group < kGroups; ++group) merged.add_group();
    for (const Range& range : ranges) {
      const auto started = Clock::now();
      jolvan::DistinctStrings part;
      for (int group = 0; group < kGroups; ++group) part.add_group();
      for (const auto& [group, login] : range) part.insert(group, login);
      const auto folded = Clock::now();
      for (int group = 0; group < kGroups; ++group) merged.merge_group(group, part, group);
      merge += Clock::now() - folded;
      fold += folded - started;
    }
    best_fold = std::min(best_fold, std::chrono::duration<double>(fold).count());
    best_merge = std::min(best_merge, std::chrono::duration<double>(merge).count());
    distinct = 0;
    for (int group = 0; group < kGroups; ++group) distinct += merged.size(group);
  }
  std::printf("fold %.2f ms, merge %.2f ms (best of 5), %zu distinct (group, login) pairs\n",
              best_fold * 1e3, best_merge * 1e3, distinct);
}
