#include "dfa_core/parser_report.h"

#include <cstddef>
#include <vector>

#include <fmt/format.h>

namespace jolvan {
namespace {

struct LineColumn {
  std::size_t line = 1;
  std::size_t column = 1;
};

// Line breaks are "\n" and "\r\n"; a lone "\r" is an ordinary character of its line.
LineColumn line_column_of(std::string_view text, std::size_t position) {
  LineColumn at;
  const std::string_view before = text.substr(0, position);
  std::size_t i = 0;
  while (i < before.size()) {
    if (before[i] == '\n' || before.substr(i).starts_with("\r\n")) {
      i += before[i] == '\n' ? 1 : 2;
      ++at.line;
      at.column = 1;
      continue;
    }
    i += 1;
    while (i < before.size() && (static_cast<unsigned char>(before[i]) & 0xC0) == 0x80) ++i;
    ++at.column;
  }
  return at;
}

// The line holding `position`, without its line break and without any carriage return.
std::string line_of(std::string_view text, std::size_t position) {
  const std::size_t previous_break = text.substr(0, position).rfind('\n');
  const std::size_t begin = previous_break == std::string_view::npos ? 0 : previous_break + 1;
  const std::size_t next_break = text.find('\n', position);
  const std::size_t end = next_break == std::string_view::npos ? text.size() : next_break;
  std::string line;
  for (const char c : text.substr(begin, end - begin)) {
    if (c != '\r') line += c;
  }
  return line;
}

// Blanks under the first `column - 1` characters of the line (tabs kept, so the caret lines
// up however tabs are shown), then the caret.
std::string caret_line(std::string_view line, std::size_t column) {
  std::string caret;
  std::size_t characters = 0;
  for (std::size_t i = 0; i < line.size() && characters < column - 1; ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    caret += line[i] == '\t' ? '\t' : ' ';
    ++characters;
  }
  caret += "^---";
  return caret;
}

// "a", "a or b", "a, b, or c".
std::string enumerate(const std::vector<QueryRule>& rules) {
  std::string out;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) {
      if (rules.size() == 2) {
        out += " or ";
      } else {
        out += i + 1 == rules.size() ? ", or " : ", ";
      }
    }
    out += rule_name(rules[i]);
  }
  return out;
}

}  // namespace

std::string failure_message(const GrammarFailure& failure) {
  if (!failure.custom_message.empty()) return failure.custom_message;
  const bool has_expected = !failure.expected.empty();
  const bool has_unexpected = !failure.unexpected.empty();
  if (has_unexpected && has_expected) {
    return "unexpected " + enumerate(failure.unexpected) + "; expected " +
           enumerate(failure.expected);
  }
  if (has_unexpected) return "unexpected " + enumerate(failure.unexpected);
  if (has_expected) return "expected " + enumerate(failure.expected);
  return "unknown parsing error";
}

std::string grammar_report(std::string_view text, const GrammarFailure& failure) {
  const LineColumn at = line_column_of(text, failure.position);
  const std::string line_number = std::to_string(at.line);
  const std::string gutter(line_number.size(), ' ');
  const std::string line = line_of(text, failure.position);
  return fmt::format("{0}--> {1}:{2}\n{0} |\n{1} | {3}\n{0} | {4}\n{0} |\n{0} = {5}", gutter,
                     line_number, at.column, line, caret_line(line, at.column),
                     failure_message(failure));
}

}  // namespace jolvan
