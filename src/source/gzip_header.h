// Reads the header of one gzip member a byte at a time, so a header may arrive split across
// any number of input chunks. The optional name, comment, extra field and header checksum are
// checked and skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace jolvan {

// The longest file name or comment accepted in a header; longer means the data is not a
// real header (and would otherwise be scanned to the end looking for its terminator).
inline constexpr std::size_t kMaxGzipHeaderField = 65'535;

class GzipHeaderReader {
 public:
  enum class Status : std::uint8_t {
    NeedMore,       // every given byte was consumed and the header is not complete yet
    Complete,       // the header ended; `input` starts at the first deflate byte
    Invalid,        // not a gzip header (bad magic, method, flags or header checksum)
    FieldTooLong,   // a name or comment ran past kMaxGzipHeaderField
  };

  // Consumes header bytes from the front of `input`, advancing it.
  Status consume(std::span<const std::uint8_t>& input);

  // Prepares for the header of the next member.
  void reset() { *this = GzipHeaderReader(); }

 private:
  enum class Step : std::uint8_t {
    Magic1, Magic2, Method, Flags, FixedFields, ExtraLength, Extra, Name, Comment, HeaderCrc, Done,
  };

  Status take(std::uint8_t byte);
  // Moves to the first optional part announced by the flags, after `from`.
  void advance_past(Step from);

  Step step_ = Step::Magic1;
  std::uint8_t flags_ = 0;
  std::size_t count_ = 0;       // bytes taken of the current step
  std::size_t extra_left_ = 0;  // bytes of the extra field still to skip
  std::uint32_t crc_ = 0;       // CRC-32 of the header bytes before the header checksum
  std::uint16_t stored_crc_ = 0;
};

}  // namespace jolvan
