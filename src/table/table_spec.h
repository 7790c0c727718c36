// A validated request for a table: the rows path, the columns with their row-relative paths,
// the declared column types, the multi-match policy and the row limit; and the checks and
// query texts that turn it into a scan.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "run/run_error.h"
#include "table/column_typing.h"
#include "table/dtype.h"

namespace jolvan {

struct ColumnSpec {
  std::string name;
  std::string path;
};

struct TableSpec {
  std::string rows;                 // the empty text: every top-level value is a row
  std::vector<ColumnSpec> columns;  // output order
  std::vector<std::pair<std::string, DtypeWord>> dtypes;  // declaration order
  OnMulti on_multi = OnMulti::Error;
  std::optional<std::uint64_t> limit;  // at least 1 when given
};

// "error", "first", "last" or "list", matched exactly.
std::optional<OnMulti> parse_on_multi(std::string_view text);

// The refusal of an on_multi= text.
std::string on_multi_refusal(std::string_view text);

// The query that finds a column's values: "({rows}).({path})", or the path alone for the
// empty rows path.
std::string column_query_text(std::string_view rows, std::string_view path);

// The columns are not empty and none has an empty path; InvalidInput otherwise.
std::expected<void, RunError> check_columns(const TableSpec& spec);

// Every declared name is a column; InvalidInput otherwise.
std::expected<void, RunError> check_declared_names(const TableSpec& spec);

// Each column's dtype word, in column order (the undeclared word for undeclared columns).
std::vector<DtypeWord> column_dtypes(const TableSpec& spec);

}  // namespace jolvan
