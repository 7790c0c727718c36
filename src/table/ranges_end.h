// How a table-like run over parallel ranges (table(), group_by()) ended: with the serial answer
// (a table or an error), or with neither when only the serial run can tell it.
#pragma once

#include <expected>
#include <optional>

#include "run/run_error.h"
#include "table/table_run.h"

namespace jolvan {

struct TableRangesEnd {
  std::optional<std::expected<ExtractedTable, RunError>> answer;
};

}  // namespace jolvan
