// ASCII character classes used when reading number literals, URL schemes and atoms.
#pragma once

namespace jolvan {

inline bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

inline bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace jolvan
