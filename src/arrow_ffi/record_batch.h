// A batch of typed columns exported as one Arrow struct array (a record batch), its struct
// schema, and deep copies of schemas for consumers that ask for the schema more than once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "arrow_ffi/arrow_c_data.h"
#include "table/column_data.h"

namespace jolvan {

struct ExportedBatch {
  ArrowSchema schema;  // format "+s", one child per column
  ArrowArray array;    // `rows` long, one child per column, no validity of its own
};

// Consumes the columns (all `rows` long, named by `names`). A column the export refuses fails
// the whole batch with the export's message; every column is consumed all the same.
std::expected<ExportedBatch, std::string> export_record_batch(
    const std::vector<std::string>& names, std::vector<ColumnData>&& columns, std::uint64_t rows);

// The struct schema export_record_batch would give these columns, leaving them as they are; the
// message of the first column the export would refuse otherwise.
std::expected<ArrowSchema, std::string> record_batch_schema(
    const std::vector<std::string>& names, const std::vector<ColumnData>& columns);

// Calls the release of both structs when they are still set.
void release_batch(ExportedBatch& batch);

// An independent copy of `schema` (format, name, flags and children; this module's schemas
// carry no metadata or dictionary, and the copy has none), released on its own.
ArrowSchema copy_schema(const ArrowSchema& schema);

}  // namespace jolvan
