// From the raw cells of one column of a batch to one typed column: the multi-match policy
// reduces each row to at most one cell, then the column is inferred or converted to its
// declared type.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "run/run_error.h"
#include "values/value.h"
#include "table/column_data.h"
#include "table/dtype.h"

namespace jolvan {

enum class OnMulti : std::uint8_t { Error = 0, First = 1, Last = 2, List = 3 };

// One cell per row, nothing for a row where the column matched nothing.
using RowCellList = std::vector<std::optional<Value>>;

// The first `rows` rows of a column whose row r owns cells[offsets[r] .. offsets[r+1]).
// A row with several cells keeps the first, the last, all of them as an array, or fails with
// a Shape error (policy Error). A row with one cell keeps it whatever the policy. The cells
// are moved from.
std::expected<RowCellList, RunError> resolve_on_multi(std::string_view column,
                                                      std::span<Value> cells,
                                                      std::span<const std::uint32_t> offsets,
                                                      std::uint64_t rows, OnMulti policy);

// What inference learns from some of a column's cells, in a form that joins with what it
// learns from the cells after them: the kind they ask for and whether an integer a double
// cannot hold exactly was among them.
struct InferenceEvidence {
  enum class Kind : std::uint8_t { None, Int, Float, Bool, Str, List, Mixed };
  Kind kind = Kind::None;
  bool inexact_integer_seen = false;
};

// The evidence of `cells`, whose explicit nulls it turns into missing cells (as inference does).
InferenceEvidence gather_evidence(RowCellList& cells);

// The evidence of `earlier` cells and of the `later` ones after them, as one.
InferenceEvidence join_evidence(InferenceEvidence earlier, InferenceEvidence later);

// The kind inference gives a column of that evidence when it is Int, Float, Bool or Str;
// nothing when the cells themselves must decide (lists, mixed kinds, no value at all).
std::optional<InferenceEvidence::Kind> plain_inferred_kind(InferenceEvidence evidence);

// The column's own type, keeping numbers exact: Int, Float (only when every integer converts
// exactly), Bool, Str, List of one element kind, or Mixed. Never fails.
ColumnData infer_column(RowCellList cells);

// The column in its declared type, or the Shape error naming the first row that does not fit
// (`column` is the column's name, rows are counted from 0).
std::expected<ColumnData, RunError> convert_column(RowCellList cells, DtypeWord dtype,
                                                   std::string_view column);

// What a cell holds, for messages: "null", "a boolean", "a number", "an integer outside
// int64's range", "a string", "an array" or "an object".
std::string_view held_description(const Value& value);

// Infers undeclared columns and converts declared ones.
std::expected<ColumnData, RunError> type_column(RowCellList cells, DtypeWord dtype,
                                                std::string_view column);

}  // namespace jolvan
