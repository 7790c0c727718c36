// Growing an absl hash container so that a failed allocation leaves it intact. The absl of
// this build sets a table's new capacity before it allocates the new slots, so a rehash that
// runs out of memory leaves a table that crashes when it is destroyed. Tables that grow while
// a scan or a compilation runs grow through grow_for_one_more() instead.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

namespace jolvan {

// Makes room for one more element when the next insert could rehash: the elements move into a
// table allocated whole beforehand (only that allocation can fail, and `table` stays as it
// was), then the new table replaces the old one.
template <typename Table>
void grow_for_one_more(Table& table) {
  const std::size_t capacity = table.capacity();
  // absl rehashes at 7/8 of the capacity; one slot of margin covers its rounding.
  const std::size_t growth = capacity - capacity / 8;
  if (capacity != 0 && table.size() + 1 < growth) return;
  Table grown(2 * table.size() + 1, table.hash_function(), table.key_eq());
  if constexpr (std::is_trivially_copyable_v<typename Table::value_type>) {
    // Plain elements are copied over: cheaper than taking each out of the old table.
    for (const auto& element : table) grown.insert(element);
  } else {
    for (auto it = table.begin(); it != table.end();) grown.insert(table.extract(it++));
  }
  table.swap(grown);
}

}  // namespace jolvan
