// A whole row's line from its exact source bytes: kept as it is when it sits on one line,
// otherwise compacted onto one line (whitespace between tokens dropped, line breaks and other
// control bytes inside strings escaped), everything else byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace jolvan {

// Whether `span` holds a line feed or a carriage return (checked a machine word at a time).
bool has_line_break(std::string_view span);

// Appends `span` compacted onto one line: outside strings, spaces, tabs, line feeds and
// carriage returns are dropped; inside strings, control bytes become escapes (`\b \t \n \f \r`,
// the others `\u00xx`). Escape sequences of the source are copied unchanged.
void append_compacted_row(std::string& out, std::string_view span);

// Appends the line of `span`: the span itself without a line break, else compacted.
inline void append_row_line(std::string& out, std::string_view span) {
  if (has_line_break(span)) {
    append_compacted_row(out, span);
  } else {
    out += span;
  }
}

}  // namespace jolvan
