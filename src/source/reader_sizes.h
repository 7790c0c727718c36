// The fixed sizes of the readers: slices of inline bytes, compressed-input chunks and the
// threaded decoder's buffer pool. (Scan buffer sizes belong to the run mode: engine/run_mode.h.)
#pragma once

#include <cstddef>

namespace jolvan {

// Inline bytes are lent in slices of at most this many bytes, whatever the scan buffer size.
inline constexpr std::size_t kBytesSliceSize = 4'194'304;

// How much compressed input a gzip decoder takes at a time from a file and from inline bytes.
inline constexpr std::size_t kGzipFileInputSize = 8'192;
inline constexpr std::size_t kGzipBytesInputSize = 32'768;

// The threaded decoder keeps this many buffers of this size in flight.
inline constexpr std::size_t kThreadedBufferSize = 4'194'304;
inline constexpr std::size_t kThreadedBufferCount = 4;

}  // namespace jolvan
