// Where one large source is cut for a parallel scan: consecutive byte ranges of about a fixed
// size, each beginning at a line that starts with `{` or `[`, the likely start of a record of
// NDJSON. A cut is only a guess: the run checks each one and rescans across a wrong one.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "source/range_input.h"

namespace jolvan {

// Ranges large enough that merging their results costs nothing next to scanning them, and
// small enough that two workers stay busy to the end and memory stays bounded.
inline constexpr std::uint64_t kDefaultRangeBytes = 32 * 1024 * 1024;

// The ranges of the writers (NDJSON, parquet, CSV). What a range makes waits in memory until
// every range before it is written, and two ranges per worker may be scanned ahead: small
// ranges keep that little, at no cost worth measuring.
inline constexpr std::uint64_t kWriterRangeBytes = 4 * 1024 * 1024;

// The size of the ranges of a run that balances its workers (table()): every worker gets the
// same number of ranges, at least `rounds` of them, so that none is left scanning a last range
// alone while the others wait; ranges stay at most `largest` and, where the source allows, at
// least kWriterRangeBytes (smaller ones cost more to set up than they save).
std::uint64_t balanced_range_bytes(std::uint64_t source_bytes, std::uint64_t workers,
                                   std::uint64_t largest, std::uint64_t rounds);

// How far past each nominal cut a line start is looked for; without one the cut is dropped.
inline constexpr std::size_t kCutSearchBytes = 64 * 1024;

// The range size set by the environment variable JOLVAN_RANGE_BYTES (a positive decimal
// number), which lets tests split small files; the default otherwise.
std::uint64_t range_bytes_from(const char* environment_value);

// Whether the first bytes of a source look like lines of JSON values: the first value opens
// an object, or opens an array and a later line opens another (one big array, or a single
// pretty-printed document, is not worth splitting).
bool looks_like_value_lines(std::span<const std::uint8_t> head);

// The offsets where the ranges begin, the first being 0; a single range when the source is
// smaller than two ranges or does not look like lines of values.
std::expected<std::vector<std::uint64_t>, IoError> plan_range_starts(const RangeInput& input,
                                                                     std::uint64_t range_bytes);

// The ranges of one big top-level array whose elements begin lines (as a dump of records in
// an array is usually written): cuts at lines that start with `{` or `[`, each checked by the
// run to fall between two elements of the array. A single range when the source does not open
// with an array, or holds lines of values (plan_range_starts splits those).
std::expected<std::vector<std::uint64_t>, IoError> plan_root_array_element_starts(
    const RangeInput& input, std::uint64_t range_bytes);

}  // namespace jolvan
