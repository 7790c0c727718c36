// A compiled glob pattern: the path split into components, each a literal name, a wildcard
// name (`?`, `*`, `[...]`, `[!...]`) or the recursive `**`. Matching is case-sensitive and
// works on characters (UTF-8 code points; a byte outside valid UTF-8 counts as one character).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace jolvan {

struct GlobSyntaxError {
  std::size_t position;     // 0-based character position in the pattern
  std::string_view reason;  // one of the fixed reasons below

  // "Pattern syntax error near position {}: {}"
  std::string message() const;
  bool operator==(const GlobSyntaxError&) const = default;
};

inline constexpr std::string_view kGlobWildcardRun =
    "wildcards are either regular `*` or recursive `**`";
inline constexpr std::string_view kGlobRecursiveNotAlone =
    "recursive wildcards must form a single path component";
inline constexpr std::string_view kGlobInvalidRange = "invalid range pattern";

// One element of a wildcard component.
struct GlobToken {
  enum class Kind : std::uint8_t { Char, AnyChar, AnyRun, Class };
  Kind kind = Kind::Char;
  char32_t character = 0;                            // Char
  bool negated = false;                              // Class
  std::vector<std::pair<char32_t, char32_t>> ranges = {};  // Class: inclusive ranges

  bool operator==(const GlobToken&) const = default;
};

struct GlobComponent {
  enum class Kind : std::uint8_t { Literal, Wildcard, Recursive };
  Kind kind = Kind::Literal;
  std::string literal = {};            // Literal: the name, looked up as it is
  std::vector<GlobToken> tokens = {};  // Wildcard

  // Whether a directory entry's name matches this Wildcard component.
  bool matches(std::string_view name) const;
};

class GlobPattern {
 public:
  static std::expected<GlobPattern, GlobSyntaxError> compile(std::string_view pattern);

  bool absolute() const { return absolute_; }
  // A trailing slash: only directories match.
  bool directories_only() const { return directories_only_; }
  const std::vector<GlobComponent>& components() const { return components_; }

 private:
  bool absolute_ = false;
  bool directories_only_ = false;
  std::vector<GlobComponent> components_;
};

// The characters of `text`: its UTF-8 code points, with each byte of an invalid sequence taken
// as a character of its own, distinct from every code point.
std::vector<char32_t> glob_characters(std::string_view text);

}  // namespace jolvan
