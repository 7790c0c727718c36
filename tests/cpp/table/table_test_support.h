// Test support for the table tests: extraction of a table from JSON text held in memory, cut
// into buffers of a chosen size, and readable renderings of typed cells.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/memory_reader.h"
#include "table/dtype.h"
#include "table/table_run.h"
#include "table/table_spec.h"

namespace jolvan::testing {

struct TableRequest {
  std::string rows;
  std::vector<ColumnSpec> columns;
  std::vector<std::pair<std::string, std::string>> dtypes = {};
  OnMulti on_multi = OnMulti::Error;
  std::optional<std::uint64_t> limit = std::nullopt;
  std::size_t buffer_size = 1 << 20;
};

inline TableSpec spec_of(const TableRequest& request) {
  TableSpec spec;
  spec.rows = request.rows;
  spec.columns = request.columns;
  for (const auto& [name, text] : request.dtypes) {
    const auto word = parse_dtype(text);
    EXPECT_TRUE(word.has_value()) << text;
    spec.dtypes.emplace_back(name, word.value_or(DtypeWord::undeclared()));
  }
  spec.on_multi = request.on_multi;
  spec.limit = request.limit;
  return spec;
}

// The whole extraction as table() runs it: start, one step, finish.
inline std::expected<ExtractedTable, RunError> extract(std::string_view json,
                                                       const TableRequest& request) {
  auto reader = std::make_unique<MemoryReader>(
      MemoryReader::with_buffer_size(json, request.buffer_size));
  auto run = TableRun::start(spec_of(request), std::move(reader), TableRunOptions{});
  if (!run) return std::unexpected(run.error());
  auto stepped = (*run)->step();
  if (!stepped) return std::unexpected(stepped.error());
  return (*run)->finish_batch();
}

// One column's extraction with `dtype` ("" for inference).
inline std::expected<ColumnData, RunError> column_of(std::string_view ndjson, std::string path,
                                                     std::string dtype = "",
                                                     OnMulti on_multi = OnMulti::Error) {
  TableRequest request{.rows = "", .columns = {{"c", path}}, .on_multi = on_multi};
  if (!dtype.empty()) request.dtypes.emplace_back("c", dtype);
  auto table = extract(ndjson, request);
  if (!table) return std::unexpected(table.error());
  return std::move(table->columns.at(0));
}

}  // namespace jolvan::testing
