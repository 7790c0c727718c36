#include "text/utf8_repair.h"

#include "text/utf8.h"

namespace jolvan::utf8 {

void append_repaired(std::string_view bytes, std::string& out) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t bad = end_of_valid(bytes, at);
    out.append(bytes.substr(at, bad - at));
    if (bad == bytes.size()) break;
    out.append(kReplacementCharacter);
    at = bad + measure_sequence(bytes, bad).length;
  }
}

}  // namespace jolvan::utf8

namespace jolvan {

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  utf8::append_repaired(bytes, out);
  return out;
}

}  // namespace jolvan
