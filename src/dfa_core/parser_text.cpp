#include "dfa_core/parser_text.h"

#include <cstddef>

#include "text/utf8.h"
#include "text/white_space.h"

namespace jolvan {
namespace {

// Whether a well-formed white-space character starts at text[at]; its end goes to `next`.
// A stray or malformed byte is no white space, so it stays part of the query.
bool white_space_at(std::string_view text, std::size_t at, std::size_t& next) {
  char32_t cp = 0;
  next = at;
  return utf8::decode(text, next, cp) && is_unicode_white_space(cp);
}

// Whether a well-formed white-space character ends just before text[end] and starts at or
// after `floor`; its start goes to `start`.
bool white_space_before(std::string_view text, std::size_t floor, std::size_t end,
                        std::size_t& start) {
  for (std::size_t length = 1; length <= 4 && length <= end - floor; ++length) {
    std::size_t next = 0;
    if (white_space_at(text, end - length, next) && next == end) {
      start = end - length;
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t next = 0;
  while (begin < text.size() && white_space_at(text, begin, next)) begin = next;
  std::size_t end = text.size();
  std::size_t start = 0;
  while (end > begin && white_space_before(text, begin, end, start)) end = start;
  return text.substr(begin, end - begin);
}

}  // namespace jolvan
