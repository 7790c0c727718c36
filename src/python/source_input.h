// What the caller passed as sources: each object classified into a SourceSpec, the specs
// expanded into concrete inputs (globs walked, files de-duplicated, URLs opened through fsspec)
// with their labels and per-source options, and the reader that scans each input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "python/py_ref.h"
#include "python/python_api.h"
#include "python/query_run.h"
#include "python/source_object.h"
#include "source/decoded_ranges.h"
#include "source/range_input.h"
#include "source/shared_bytes.h"
#include "source/source_reader.h"

namespace jolvan::python {

// One source the caller gave, classified but not yet touched on disk or on the network.
struct SourceSpec {
  enum class Kind : std::uint8_t { PathOrGlob, Inline, Url, Reader };
  Kind kind = Kind::PathOrGlob;
  std::string text;   // PathOrGlob: the file-system bytes of the text; Url: its UTF-8
  SharedBytes bytes;  // Inline: a copy of the caller's bytes (or of the JSON text's UTF-8)
  PyRef reader;       // Reader: the caller's object
  SourceOptions options;
};

// One concrete input of a run.
struct ResolvedInput {
  enum class Kind : std::uint8_t { File, Inline, PythonReader };
  Kind kind = Kind::File;
  std::string path = {};  // File: the canonical path
  SharedBytes bytes = {}; // Inline
  PyRef reader = {};      // PythonReader
  bool borrowed = true;   // PythonReader: the caller's object (never closed), not one opened
                          // here for a URL (closed when a scan stops early)
  std::string label = {}; // what Query.sources reports; empty for single-source calls
  // Every input carries its spec's compression; only the first input of a spec carries the
  // spec's progress callback, interval and name.
  SourceOptions options = {};
};

// A progress callback's interval when none is given.
inline constexpr std::uint64_t kDefaultCallbackInterval = 8'388'608;

// Classifies one object (a Source, a str, bytes or bytearray, or an object with `read`).
// Nothing with a Python exception set on failure.
std::optional<SourceSpec> classify_source(PyObject* object);

// Query's `sources`: a dict {name: source}, a list of sources, or one source; at least one.
std::optional<std::vector<SourceSpec>> classify_query_sources(PyObject* sources);

// The inputs of a Query in run order, with their labels and options; may be empty (globs
// without matches). Nothing with a Python exception set on failure.
std::optional<std::vector<ResolvedInput>> expand_query_sources(
    const std::vector<SourceSpec>& specs);

// Both steps at once.
std::optional<std::vector<ResolvedInput>> resolve_query_sources(PyObject* sources);

// The calls that read exactly one source, by the name their messages use.
enum class SingleSourceCall : std::uint8_t {
  Items,  // items() and kvitems()
  Table,  // table(), table_batches(), group_by(), describe(), the writers, ndjson_lines()
};

// The one input of a single-source call: `source` is a list or one source that must expand to
// exactly one input, without a progress callback or a name.
std::optional<ResolvedInput> resolve_single_source(PyObject* source, SingleSourceCall call);

// One progress slot per input: the Query's own callback (allowed only with exactly one input
// and no per-source callback) or else each input's Source(progress=...).
std::optional<std::vector<ProgressSlot>> progress_slots(
    PyObject* query_progress, std::optional<std::uint64_t> query_interval,
    const std::vector<ResolvedInput>& inputs);

// A reader over one input with scan buffers of `buffer_size` bytes; gzip and zstd files are
// decoded on a thread of their own with `threaded_decoding`. Null with a Python exception set
// when the input cannot be opened.
// The input read at any offset, for a scan in parallel ranges: a plain file or uncompressed
// bytes, with the serial buffer size of batched mode. Nothing for anything else, or when the
// file cannot be opened (the serial reader then reports why).
std::unique_ptr<RangeInput> open_range_input(const ResolvedInput& input);

// A gzip or zstd file or bytes of at least a sixteenth of a range, decoded on a thread of its
// own into ranges for a parallel scan. Nothing for anything else, or when it cannot be opened.
std::unique_ptr<DecodedRanges> open_decoded_ranges(const ResolvedInput& input,
                                                   const DecodedRangesOptions& options);

// The parallel ranges of a single-source run that reads its whole input: cut up front over a
// plain file or bytes, else cut while a gzip or zstd file or bytes decodes (see
// planned_ranges_of and decoded_ranges_of) as `rule` allows. Nothing when the run is serial.
std::optional<SourceRanges> split_input(const ResolvedInput& input, bool auto_mode,
                                        std::uint64_t thread_budget, const SplitRule& rule = {});


std::unique_ptr<SourceReader> open_input(const ResolvedInput& input, std::size_t buffer_size,
                                         bool threaded_decoding = false);

}  // namespace jolvan::python
