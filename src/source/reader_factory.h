// Opens the SourceReader of one concrete input: a file (raw, gzip or zstd by override or
// extension, optionally decoded on a thread of its own), inline bytes, or any compressed input
// the caller supplies (the Python binding's file-like objects).
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include "source/compressed_input.h"
#include "source/compression.h"
#include "source/shared_bytes.h"
#include "source/source_reader.h"
#include "source/stream_decoder.h"

namespace jolvan {

// Why a reader could not be opened; shown to users as it is (a ValueError in Python).
struct OpenError {
  std::string message;
  bool operator==(const OpenError&) const = default;
};

using OpenedReader = std::expected<std::unique_ptr<SourceReader>, OpenError>;

// `buffer_size` is the scan buffer size of the run (1 MiB batched, 4 MiB pipelined). With
// `threaded_decoding`, gzip and zstd files are decoded on a thread of their own.
OpenedReader open_file_reader(const std::string& path, Compression override_compression,
                              bool threaded_decoding, std::size_t buffer_size);

// The primed gzip or zstd decoder of a compressed file (one whose override or extension names
// a codec), or of compressed bytes (whose override names one), with the errors the readers
// above give; the readers are built on them.
using OpenedDecoder = std::expected<std::unique_ptr<StreamDecoder>, OpenError>;
OpenedDecoder open_file_decoder(const std::string& path, Compression override_compression);
OpenedDecoder open_bytes_decoder(SharedBytes bytes, Compression override_compression);

// Inline bytes are lent as they are unless the override names a codec.
OpenedReader open_bytes_reader(SharedBytes bytes, Compression override_compression,
                               std::size_t buffer_size);

// A gzip or zstd decoding reader over compressed bytes pulled from `input`, the gzip header
// being read by the first next(); with Raw, the input's chunks are handed out unchanged.
OpenedReader open_decoding_reader(std::unique_ptr<CompressedInput> input, Decoding decoding,
                                  std::size_t buffer_size);

}  // namespace jolvan
