// Turns one typed column into an Arrow schema/array pair whose buffers are the column's own
// (moved, not copied, wherever the layout allows), and counts exported and released arrays.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "arrow_ffi/arrow_c_data.h"
#include "table/column_data.h"

namespace jolvan {

struct ExportedColumn {
  ArrowSchema schema;
  ArrowArray array;
};

// Consumes the column. A Mixed column with values is refused with a message that says why
// (objects, arrays without one element type, or mixed types); one without any value exports
// as the null type. A name holding a NUL byte is exported as the empty name.
std::expected<ExportedColumn, std::string> export_column(std::string_view name,
                                                         ColumnData&& column);

// Why export_column would refuse `column`, without exporting it: nothing for every column but a
// Mixed one that holds values.
std::optional<std::string> export_refusal(std::string_view name, const ColumnData& column);

// Calls the release of both structs when they are still set.
void release_exported(ExportedColumn& exported);

// Arrays built and arrays released since the process started; equal when nothing leaks.
struct ExportCounters {
  std::uint64_t exported = 0;
  std::uint64_t released = 0;
};
ExportCounters export_counters();

}  // namespace jolvan
