// Typing the rows of a ranged run's ranges, each range's rows kept in a row store of its own
// (a chunk), on several threads: the table is the one type_stored_rows gives for the chunks
// joined into one store, without joining them first. A column whose cells every chunk keeps
// compactly, as integers or as strings, is written straight into its final buffers, each chunk
// into its own slice on a thread of its own. An undeclared column that is not compact has each
// chunk's cells resolved and weighed on threads of their own; when what they tell inference
// together settles on int64, float64, bool or str, each chunk fills its slice the same way.
// Every other column is joined and typed by the serial path, the columns side by side.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "run/run_error.h"
#include "table/column_typing.h"
#include "table/dtype.h"
#include "table/row_store.h"
#include "table/table_run.h"

namespace jolvan {

// Whether some column of `chunks` holds more cells, all chunks together, than 32-bit row
// offsets can address (the joined store would refuse it).
bool chunks_overflow(std::span<const RowStore> chunks);

// Every row of `chunks` (stores of the same columns, in row order, holding no row still open)
// typed column by column on up to `threads` threads; the chunks are consumed. Fails with the
// Shape error of the first column, in column order, that type_stored_rows fails with. Call
// only when chunks_overflow is false.
std::expected<ExtractedTable, RunError> type_chunked_rows(std::span<RowStore> chunks,
                                                          std::span<const std::string> names,
                                                          std::span<const DtypeWord> dtypes,
                                                          OnMulti on_multi, std::size_t threads);

}  // namespace jolvan
