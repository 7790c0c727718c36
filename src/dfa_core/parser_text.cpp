#include "dfa_core/parser_text.h"

#include <cstdint>

#include "text/utf8.h"
#include "text/white_space.h"

namespace jolvan {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Decodes the UTF-8 sequence text[begin, end). Anything malformed decodes to a value that
// is not white space, so stray bytes are kept as part of the query.
char32_t decode(std::string_view sequence) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(sequence[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t code_point = 0;
  if (lead < 0x80) return lead;
  if ((lead & 0xE0) == 0xC0) { length = 2; code_point = lead & 0x1F; }
  else if ((lead & 0xF0) == 0xE0) { length = 3; code_point = lead & 0x0F; }
  else if ((lead & 0xF8) == 0xF0) { length = 4; code_point = lead & 0x07; }
  if (length == 0 || sequence.size() != length) return utf8::kReplacementCodePoint;
  for (std::size_t i = 1; i < length; ++i) code_point = (code_point << 6) | (byte(i) & 0x3F);
  return code_point;
}

// The length of the UTF-8 sequence starting at text[begin].
std::size_t sequence_length_at(std::string_view text, std::size_t begin) {
  std::size_t end = begin + 1;
  while (end < text.size() && end - begin < 4 && is_continuation(text[end])) ++end;
  return end - begin;
}

// The start of the UTF-8 sequence that ends at text[end - 1].
std::size_t sequence_start_before(std::string_view text, std::size_t end) {
  std::size_t begin = end - 1;
  while (begin > 0 && end - begin < 4 && is_continuation(text[begin])) --begin;
  return begin;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t length = sequence_length_at(text, begin);
    if (!is_unicode_white_space(decode(text.substr(begin, length)))) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = sequence_start_before(text, end);
    if (start < begin || !is_unicode_white_space(decode(text.substr(start, end - start)))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

}  // namespace jolvan
