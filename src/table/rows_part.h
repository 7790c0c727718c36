// The part of a ranged table-like run (table, group_by, the batched writers, projected NDJSON):
// an engine built from the run's table queries, standing at its range's start, whose column
// drivers capture into the part's own row store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "classification_kernel/kernel.h"
#include "engine/engine.h"
#include "run/range_part.h"
#include "table/row_capture.h"
#include "table/row_store.h"
#include "table/table_engine.h"

namespace jolvan {

class RowsPart : public RangePart {
 public:
  explicit RowsPart(std::size_t column_count) : store_(column_count), row_hook_(store_) {}

  // Builds the engine and moves it to `start`; false when it could not be built. With
  // `between_root_array_elements` the run's cuts fall between the elements of one top-level
  // array, and a range after the first starts inside it.
  bool build_engine(const TableQueries& queries, const KernelDescriptor* kernel,
                    std::uint64_t start, bool between_root_array_elements = false) {
    auto engine = queries.build_engine(store_, row_hook_, RunMode::Batched, kernel);
    if (!engine) return false;
    engine_ = std::move(*engine);
    engine_->advance(static_cast<std::size_t>(start));
    if (between_root_array_elements) engine_->cut_between_root_array_elements(start > 0);
    return true;
  }

  Engine& engine() override { return *engine_; }
  RowStore& store() { return store_; }

 protected:
  RowStore store_;
  RowCompletion row_hook_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace jolvan
