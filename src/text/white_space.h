// The Unicode White_Space property, as query texts, numeric strings and JSON-text detection
// trim or skip it.
#pragma once

namespace jolvan {

// Whether `cp` has the Unicode White_Space property.
inline bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace jolvan
