// Fuzzes the glob pattern compiler and the component matcher against a plain backtracking
// matcher written here from the glob rules: `?` one character, `*` any run, `[...]` a class
// of characters and ranges (`]` first is a member, `a-z` a range, a reversed range or a class
// without its `]` invalid), `[!...]` its negation; characters are UTF-8 code points, each byte
// of an invalid sequence a character of its own.
// Input: the pattern, a NUL byte, then the name to match (a pattern without NUL is only
// compiled).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "source/glob_pattern.h"

namespace jolvan::fuzz {
namespace {

// Characters as the rules define them: an invalid byte becomes 0x110000 + byte.
std::vector<char32_t> characters(std::string_view text) {
  std::vector<char32_t> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = b(at);
    std::size_t length = lead < 0x80 ? 1 : lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3
                                                                            : lead < 0xF5 ? 4 : 0;
    char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F
                                                                             : lead & 0x07;
    if (at + length > text.size()) length = 0;
    for (std::size_t i = 1; i < length; ++i) {
      if ((b(at + i) & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      c = c << 6 | (b(at + i) & 0x3F);
    }
    const char32_t minimum = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    if (length > 1 && (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) length = 0;
    if (length == 0) {
      out.push_back(0x110000 + lead);
      ++at;
    } else {
      out.push_back(c);
      at += length;
    }
  }
  return out;
}

// The class starting at pattern[open] (a `[`): whether `c` is in it, and where it ends; an
// invalid class gives nothing.
std::optional<std::size_t> class_end(const std::vector<char32_t>& p, std::size_t open,
                                     std::optional<char32_t> c, bool& matched) {
  std::size_t k = open + 1;
  bool negated = false;
  if (k < p.size() && p[k] == '!') {
    negated = true;
    ++k;
  }
  bool inside = false;
  for (std::size_t first = k;; ) {
    if (k >= p.size()) return std::nullopt;
    if (p[k] == ']' && k != first) break;
    if (k + 2 < p.size() && p[k + 1] == '-' && p[k + 2] != ']') {
      if (p[k] > p[k + 2]) return std::nullopt;
      inside = inside || (c && p[k] <= *c && *c <= p[k + 2]);
      k += 3;
    } else {
      inside = inside || (c && *c == p[k]);
      ++k;
    }
  }
  matched = inside != negated;
  return k + 1;
}

// Whether every class of the pattern, read from the start, is valid.
bool reference_valid(const std::vector<char32_t>& p) {
  for (std::size_t i = 0; i < p.size();) {
    if (p[i] != '[') {
      ++i;
      continue;
    }
    bool unused = false;
    const auto end = class_end(p, i, std::nullopt, unused);
    if (!end) return false;
    i = *end;
  }
  return true;
}

// Whether the valid component pattern p[i..] matches the name n[j..]. Memoised on (i, j), and
// a `*` either ends here or takes one more character, so each pair is worked out once.
bool reference_match(const std::vector<char32_t>& p, std::size_t i,
                     const std::vector<char32_t>& n, std::size_t j,
                     std::vector<std::optional<bool>>& memo) {
  auto& slot = memo[i * (n.size() + 1) + j];
  if (slot) return *slot;
  bool result = false;
  if (i == p.size()) {
    result = j == n.size();
  } else if (p[i] == '*') {
    result = reference_match(p, i + 1, n, j, memo) ||
             (j < n.size() && reference_match(p, i, n, j + 1, memo));
  } else if (j < n.size()) {
    bool one = false;
    std::size_t next = i + 1;
    if (p[i] == '[') {
      next = *class_end(p, i, n[j], one);
    } else {
      one = p[i] == '?' || p[i] == n[j];
    }
    result = one && reference_match(p, next, n, j + 1, memo);
  }
  slot = result;
  return result;
}

void check(std::string_view input) {
  const std::size_t nul = input.find('\0');
  const std::string_view pattern = input.substr(0, nul);
  const auto compiled = GlobPattern::compile(pattern);
  if (!compiled) {
    require(compiled.error().position <= characters(pattern).size(),
            "a syntax error points into the pattern", compiled.error().message());
  }
  if (nul == std::string_view::npos) return;
  // Component-level comparison: a pattern of one component without `/` or `**`.
  if (pattern.empty() || pattern.find('/') != std::string_view::npos ||
      pattern.find("**") != std::string_view::npos) {
    return;
  }
  const std::vector<char32_t> p = characters(pattern);
  const std::vector<char32_t> name = characters(input.substr(nul + 1));
  require(compiled.has_value() == reference_valid(p),
          "the compiler and the reference agree on validity", pattern);
  if (!compiled || compiled->components().size() != 1) return;
  const GlobComponent& component = compiled->components()[0];
  if (component.kind != GlobComponent::Kind::Wildcard) return;
  // The reference's table has one entry per (pattern, name) position pair; keep it small.
  if ((p.size() + 1) * (name.size() + 1) > 20'000'000) return;
  std::vector<std::optional<bool>> memo((p.size() + 1) * (name.size() + 1));
  require(component.matches(input.substr(nul + 1)) == reference_match(p, 0, name, 0, memo),
          "the matcher agrees with the reference", input);
}

}  // namespace
}  // namespace jolvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jolvan::fuzz::check(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
