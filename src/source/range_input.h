// Inputs that can be read at any offset, so that one source can be scanned in parallel byte
// ranges: a plain file (views into its mapping, or each caller reads its own range with pread)
// and bytes in memory (slices lent without copying). A compressed input is read in the ranges
// it is decoded into (source/decoded_ranges.h); streamed inputs have no such access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "source/compression.h"
#include "source/shared_bytes.h"
#include "source/source_reader.h"
#include "source/unique_fd.h"

namespace jolvan {

class RangeInput {
 public:
  virtual ~RangeInput() = default;

  // The input's length when it was opened; ranges are planned over it. The largest value
  // while the length of a stream still being decoded is not known.
  virtual std::uint64_t size() const = 0;

  // The bytes [offset, offset + length), clipped to size(): a view into `scratch` or into the
  // input itself, valid until `scratch` is used again. Safe to call from several threads, each
  // with its own scratch. A file that shrank since it was opened fails.
  virtual std::expected<std::span<const std::uint8_t>, IoError> read(
      std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>& scratch) const = 0;

  // Asked right after a view that read() gave was scanned: an error when some of its bytes
  // may not have been the input's own (a mapped file cut while it was scanned reads as zeros
  // there). The scan then fails with this error, not with whatever it found in those bytes.
  virtual std::optional<IoError> lost_bytes(std::span<const std::uint8_t>) const {
    return std::nullopt;
  }

  // Told when a scan is done with the bytes [offset, end): an input that maps its bytes in
  // may unmap them (views of them stay readable). Nothing for the others.
  virtual void done_with(std::uint64_t /*offset*/, std::uint64_t /*end*/) const {}

  // Told when no scan reads the bytes [offset, end) nor those near them (a cut's search, or
  // both ranges beside a cut once they are scanned): an input that maps its bytes in may unmap
  // all it mapped for them. A fault on a file cached in large folios maps a folio whole, so the
  // bytes around a few looked at may be mapped, beyond what done_with() reaches. Nothing for
  // the others.
  virtual void done_around(std::uint64_t /*offset*/, std::uint64_t /*end*/) const {}

  // Where the serial reader of this input cuts its buffers: at every multiple of this size.
  virtual std::size_t serial_buffer_size() const = 0;
};

// A plain file, mapped (source/mapped_file.h) and lent in place, or read with pread where it
// cannot be mapped; `buffer_size` is the serial reader's (the run's) buffer size.
// Nothing when the file is compressed (by override or extension), is not a regular file or
// cannot be opened: the caller then reads it serially and reports any error from there.
std::unique_ptr<RangeInput> open_file_range_input(const std::string& path,
                                                  Compression override_compression,
                                                  std::size_t buffer_size);

// Bytes in memory, lent in slices like BytesSource. Nothing when the override names a codec.
std::unique_ptr<RangeInput> bytes_range_input(SharedBytes bytes, Compression override_compression);

}  // namespace jolvan
