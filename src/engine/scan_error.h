// The first structural error of a scan (what went wrong, the byte or count it concerns, the
// absolute position) with its display text, and the context snippet shown next to it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace jolvan {

// A single string or atom may not grow past this many bytes while it is carried across buffers.
inline constexpr std::uint64_t kMaxTokenBytes = 67'108'864;

// The numbers are stable: they are how the error kinds are known outside the engine.
enum class ScanErrorKind : std::uint8_t {
  UnexpectedByte = 0,       // a position holds a byte that starts no JSON token
  UnmatchedClose = 4,       // `]` or `}` with no open container
  MismatchedClose = 5,      // `]` closing an object or `}` closing an array
  UnterminatedString = 7,   // input ended inside a string
  UnclosedContainers = 8,   // input ended with containers still open
  TokenTooLong = 9,         // a carried token grew past kMaxTokenBytes
  NestingTooDeep = 10,      // a matched value nested past kMaxMatchedNesting
  AtomAtTopLevel = 11,      // a number or literal outside any container
  ColonAtTopLevel = 12,     // `:` outside any container
  StringAtTopLevel = 13,    // a string outside any container
};

struct ScanError {
  ScanErrorKind kind = ScanErrorKind::UnexpectedByte;
  // The offending byte (kinds 0 and 5) or the number of open containers (kind 8); 0 otherwise.
  std::uint64_t argument = 0;
  // Absolute byte offset in the decoded source.
  std::uint64_t position = 0;

  bool operator==(const ScanError&) const = default;

  // The error's display text, for example
  // "expected a structural byte in the index, found 'x' (0x78)".
  std::string message() const;

  // True for the two kinds that mean the input stopped too early (7 and 8): they make the run
  // incomplete rather than corrupted.
  bool is_incomplete() const;
};

// A byte shown as the character with that code point, in single quotes: printable characters
// as themselves (UTF-8 encoded), \t \r \n \' \\ for those, \u{hex} for other non-printables.
std::string character_literal(std::uint8_t byte);

// The buffer's bytes from 64 before `offset_in_buffer` to 64 after it, clipped to the buffer,
// decoded as UTF-8 with every invalid sequence replaced by U+FFFD. An offset at or past the
// buffer's end (an error found at the end of input) gives the empty text.
std::string context_snippet(std::span<const std::uint8_t> buffer, std::uint64_t offset_in_buffer);

}  // namespace jolvan
