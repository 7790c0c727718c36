#include "source/glob_pattern.h"

#include <fmt/format.h>

#include <algorithm>

namespace jolvan {
namespace {

// A byte that is not part of a valid UTF-8 sequence becomes this base plus the byte: above
// every code point, so it only ever matches itself, `?`, `*` or a negated class.
constexpr char32_t kInvalidByteBase = 0x110000;

// The length of the valid UTF-8 sequence at the start of `bytes` and its code point, or 0.
std::size_t decode_utf8(std::string_view bytes, char32_t& code_point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  }
  std::size_t length;
  char32_t minimum;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, minimum = 0x80, code_point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, minimum = 0x800, code_point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, minimum = 0x10000, code_point = lead & 0x07;
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code_point = code_point << 6 | (byte(i) & 0x3F);
  }
  const bool surrogate = code_point >= 0xD800 && code_point <= 0xDFFF;
  if (code_point < minimum || code_point > 0x10FFFF || surrogate) return 0;
  return length;
}

bool is_glob_character(char32_t c) { return c == '*' || c == '?' || c == '['; }

bool token_matches(const GlobToken& token, char32_t c) {
  switch (token.kind) {
    case GlobToken::Kind::Char: return token.character == c;
    case GlobToken::Kind::AnyChar: return true;
    case GlobToken::Kind::AnyRun: return true;
    case GlobToken::Kind::Class: break;
  }
  bool inside = false;
  for (const auto& [low, high] : token.ranges) inside = inside || (low <= c && c <= high);
  return inside != token.negated;
}

// Parses the class whose `[` is at `open`; on success `next` is the index after its `]`.
std::expected<GlobToken, std::size_t> parse_class(const std::vector<char32_t>& chars,
                                                  std::size_t open, std::size_t& next) {
  GlobToken token{.kind = GlobToken::Kind::Class};
  std::size_t k = open + 1;
  if (k < chars.size() && chars[k] == '!') {
    token.negated = true;
    ++k;
  }
  const std::size_t first_item = k;
  while (true) {
    // Ran off the component without a closing bracket.
    if (k >= chars.size()) return std::unexpected(open);
    const char32_t c = chars[k];
    // A `]` right at the start is a member, not the end.
    if (c == ']' && k != first_item) break;
    if (k + 2 < chars.size() && chars[k + 1] == '-' && chars[k + 2] != ']') {
      if (c > chars[k + 2]) return std::unexpected(open);
      token.ranges.emplace_back(c, chars[k + 2]);
      k += 3;
    } else {
      token.ranges.emplace_back(c, c);
      ++k;
    }
  }
  next = k + 1;
  return token;
}

// Compiles one component holding glob characters; `base` is the character position of its
// first character in the whole pattern.
std::expected<GlobComponent, GlobSyntaxError> compile_wildcard(const std::vector<char32_t>& chars,
                                                               std::size_t base) {
  GlobComponent component{.kind = GlobComponent::Kind::Wildcard};
  std::size_t j = 0;
  while (j < chars.size()) {
    const char32_t c = chars[j];
    if (c == '*') {
      std::size_t run = 1;
      while (j + run < chars.size() && chars[j + run] == '*') ++run;
      if (run >= 3) return std::unexpected(GlobSyntaxError{base + j + 2, kGlobWildcardRun});
      if (run == 2) {
        // The component is not `**` alone: the error is at the first character that cannot
        // belong to a valid pattern, the second star after a prefix or the character after.
        const std::size_t at = j > 0 ? j + 1 : j + 2;
        return std::unexpected(GlobSyntaxError{base + at, kGlobRecursiveNotAlone});
      }
      component.tokens.push_back({.kind = GlobToken::Kind::AnyRun});
      ++j;
    } else if (c == '?') {
      component.tokens.push_back({.kind = GlobToken::Kind::AnyChar});
      ++j;
    } else if (c == '[') {
      std::size_t next = 0;
      auto token = parse_class(chars, j, next);
      if (!token) return std::unexpected(GlobSyntaxError{base + token.error(), kGlobInvalidRange});
      component.tokens.push_back(std::move(*token));
      j = next;
    } else {
      component.tokens.push_back({.kind = GlobToken::Kind::Char, .character = c});
      ++j;
    }
  }
  return component;
}

}  // namespace

std::string GlobSyntaxError::message() const {
  return fmt::format("Pattern syntax error near position {}: {}", position, reason);
}

std::vector<char32_t> glob_characters(std::string_view text) {
  std::vector<char32_t> chars;
  chars.reserve(text.size());
  while (!text.empty()) {
    char32_t code_point = 0;
    std::size_t length = decode_utf8(text, code_point);
    if (length == 0) {
      code_point = kInvalidByteBase + static_cast<unsigned char>(text.front());
      length = 1;
    }
    chars.push_back(code_point);
    text.remove_prefix(length);
  }
  return chars;
}

std::expected<GlobPattern, GlobSyntaxError> GlobPattern::compile(std::string_view pattern) {
  GlobPattern compiled;
  compiled.absolute_ = pattern.starts_with('/');
  compiled.directories_only_ = pattern.size() > 1 && pattern.ends_with('/');
  std::size_t base = 0;  // character position of the current component
  while (true) {
    const std::size_t slash = pattern.find('/');
    const std::string_view text = pattern.substr(0, slash);
    const std::vector<char32_t> chars = glob_characters(text);
    if (chars.size() == 2 && chars[0] == '*' && chars[1] == '*') {
      compiled.components_.push_back({.kind = GlobComponent::Kind::Recursive});
    } else if (std::any_of(chars.begin(), chars.end(), is_glob_character)) {
      auto component = compile_wildcard(chars, base);
      if (!component) return std::unexpected(component.error());
      compiled.components_.push_back(std::move(*component));
    } else if (!text.empty()) {
      compiled.components_.push_back(
          {.kind = GlobComponent::Kind::Literal, .literal = std::string(text)});
    }
    if (slash == std::string_view::npos) break;
    base += chars.size() + 1;
    pattern.remove_prefix(slash + 1);
  }
  return compiled;
}

bool GlobComponent::matches(std::string_view name) const {
  const std::vector<char32_t> chars = glob_characters(name);
  // Single-pass matching with one backtracking point: the most recent `*` retries with one
  // more character each time the rest fails.
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::size_t t = 0, c = 0, star_token = kNone, star_char = 0;
  while (c < chars.size()) {
    if (t < tokens.size() && tokens[t].kind == GlobToken::Kind::AnyRun) {
      star_token = t++;
      star_char = c;
    } else if (t < tokens.size() && token_matches(tokens[t], chars[c])) {
      ++t;
      ++c;
    } else if (star_token != kNone) {
      t = star_token + 1;
      c = ++star_char;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == GlobToken::Kind::AnyRun) ++t;
  return t == tokens.size();
}

}  // namespace jolvan
