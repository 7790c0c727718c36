/*
 * Builds a repaired copy, leaving the input bytes as they were.
 */
#include "text/utf8_repair.h"

namespace jolvan {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8::append_repaired(bytes, out);
  return out;
}

}  // namespace jolvan
