/*
 * Turns a scan error into display text. message() picks the wording by kind and fills in the
 * argument, read as a byte for some kinds and as a count for unclosed containers; bytes pass
 * through character_literal, so control characters show as escapes. context_snippet works apart
 * from that, on a buffer and an offset within it.
 */
#include "engine/scan_error.h"

#include <algorithm>

#include <fmt/format.h>

#include "text/utf8_repair.h"
#include "values/value.h"

namespace jolvan {
namespace {

// Code points 0..255 that are shown escaped: the C0 and C1 controls, DEL and the soft hyphen
// (a format character that renders as nothing). The same rule as the quoted form of messages.
bool is_printable_latin1(std::uint8_t code_point) {
  if (code_point < 0x20) return false;
  if (code_point >= 0x7F && code_point <= 0x9F) return false;
  return code_point != 0xAD;
}

// Code points from 0x80 up need two UTF-8 bytes, the top two bits in the first and the low six in
// the second: 0xE9 becomes 0xC3 0xA9.
void append_code_point_utf8(std::string& out, std::uint8_t code_point) {
  if (code_point < 0x80) {
    out += static_cast<char>(code_point);
  } else {
    out += static_cast<char>(0xC0 | (code_point >> 6));
    out += static_cast<char>(0x80 | (code_point & 0x3F));
  }
}

}  // namespace

std::string ScanError::message() const {
  switch (kind) {
    case ScanErrorKind::UnexpectedByte:
      return fmt::format("expected a structural byte in the index, found {} (0x{:02x})",
                         character_literal(static_cast<std::uint8_t>(argument)),
                         static_cast<unsigned>(argument & 0xFF));
    case ScanErrorKind::UnmatchedClose:
      return "closing bracket with no matching open";
    case ScanErrorKind::MismatchedClose:
      return fmt::format("{} closes a container of the other kind",
                         character_literal(static_cast<std::uint8_t>(argument)));
    case ScanErrorKind::UnterminatedString:
      return "input ended while a string was still open";
    case ScanErrorKind::UnclosedContainers:
      return fmt::format("input ended with {} container{} still open", argument,
                         argument == 1 ? "" : "s");
    case ScanErrorKind::TokenTooLong:
      return fmt::format("a single token exceeded the {}-byte limit", kMaxTokenBytes);
    case ScanErrorKind::NestingTooDeep:
      return fmt::format("a matched value nested past the {}-container limit", kMaxMatchedNesting);
    case ScanErrorKind::AtomAtTopLevel:
      return "atom outside any container";
    case ScanErrorKind::ColonAtTopLevel:
      return "':' outside any container";
    case ScanErrorKind::StringAtTopLevel:
      return "string outside any container";
  }
  // Reached only by a value that is none of the enumerators, such as one cast from a number.
  // Without a default case, compilers can warn when a new kind has no text.
  return fmt::format("unknown scan error kind {}", static_cast<unsigned>(kind));
}

bool ScanError::is_incomplete() const {
  return kind == ScanErrorKind::UnterminatedString || kind == ScanErrorKind::UnclosedContainers;
}

std::string character_literal(std::uint8_t byte) {
  std::string out = "'";
  switch (byte) {
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case '\'': out += "\\'"; break;
    case '\\': out += "\\\\"; break;
    default:
      if (is_printable_latin1(byte)) {
        append_code_point_utf8(out, byte);
      } else {
        out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
      }
  }
  out += '\'';
  return out;
}

std::string context_snippet(std::span<const std::uint8_t> buffer, std::uint64_t offset_in_buffer) {
  if (offset_in_buffer >= buffer.size()) return {};
  constexpr std::uint64_t kRadius = 64;
  // Clamped by comparing first, since the unsigned subtraction would wrap for offsets under 64.
  // Offset 100 in a 120-byte buffer gives first 36 and last 120, so 84 bytes.
  const std::uint64_t first = offset_in_buffer > kRadius ? offset_in_buffer - kRadius : 0;
  const std::uint64_t last = std::min<std::uint64_t>(buffer.size(), offset_in_buffer + kRadius);
  // The cut ignores character boundaries, so a multi-byte character split at either edge shows up
  // as replacement characters.
  return utf8_lossy(buffer.subspan(first, last - first));
}

}  // namespace jolvan
