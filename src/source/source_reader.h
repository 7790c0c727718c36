// The pull interface every scan reads its source through: successive buffers of decoded bytes,
// an empty buffer at the end, or an I/O error.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace jolvan {

// Why a reader could not deliver the next buffer.
struct IoError {
  enum class Kind : std::uint8_t {
    Os,      // the operating system refused a read
    Decode,  // the compressed stream is corrupt or truncated
    Python,  // a Python read() raised; the exception is kept by the Python layer
    OutOfMemory,  // an allocation failed while reading or decoding
    Other,
  };
  Kind kind = Kind::Other;
  std::string message;  // the display text

  bool operator==(const IoError&) const = default;
};

class SourceReader {
 public:
  virtual ~SourceReader() = default;

  // The next buffer of decoded bytes: at least one byte, valid until the next call on this
  // reader; an empty view once the input is exhausted (and on every later call); or an error.
  virtual std::expected<std::span<const std::uint8_t>, IoError> next() = 0;

  // Called only when a scan stops before the end of its input, so that a caller-supplied
  // stream is released. Most readers do nothing.
  virtual void close() {}

  // True when the reader knows, without reading further, that the next call of next() would
  // report the end of input. Readers that cannot tell (streams, decoders) say false.
  virtual bool exhausted() const { return false; }

  // Asked right after the buffer last lent was scanned: an error when some of its bytes may
  // not have been the input's own (a mapped file cut while it was scanned reads as zeros
  // there). The scan then fails with this error, not with whatever it found in those bytes.
  virtual std::optional<IoError> lost_lent_bytes() { return std::nullopt; }
};

}  // namespace jolvan
