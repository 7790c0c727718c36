// Glob patterns on their own: how components match names character by character, and the
// syntax errors with their positions.
#include "source/glob_pattern.h"

#include <gtest/gtest.h>

#include <string>

namespace jolvan {
namespace {

// Matches `name` against a pattern of one wildcard component.
bool component_matches(std::string_view pattern, std::string_view name) {
  const auto compiled = GlobPattern::compile(pattern);
  EXPECT_TRUE(compiled.has_value()) << pattern;
  EXPECT_EQ(compiled->components().size(), 1u) << pattern;
  EXPECT_EQ(compiled->components()[0].kind, GlobComponent::Kind::Wildcard) << pattern;
  return compiled->components()[0].matches(name);
}

TEST(GlobPattern, ComponentMatching) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.json", "a.json", true},
      {"*.json", ".json", true},  // hidden names are removed by the walk, not here
      {"*.json", "a.json.gz", false},
      {"*.json", "a.JSON", false},  // case-sensitive
      {"*.JSON", "a.json", false},
      {"*", "", true},
      {"*", "anything at all", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYc ", false},
      {"*a*a", "aaa", true},
      {"*a*a", "ab", false},
      {"*ab", "aab", true},
      {"?", "a", true},
      {"?", "", false},
      {"?", "ab", false},
      {"?.json", "\xC3\xA9.json", true},    // one character, two bytes
      {"??.json", "\xC3\xA9.json", false},  // ... not two characters
      {"?.json", "\xFF.json", true},        // a byte outside UTF-8 counts as one character
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-c]x", "cx", true},
      {"[a-c]x", "Cx", false},
      {"[!a-c]x", "dx", true},
      {"[!a-c]x", "ax", false},
      {"[]]", "]", true},
      {"[]a]", "a", true},
      {"[!]]", "]", false},
      {"[!]]", "x", true},
      {"[-a]", "-", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"[*?]", "*", true},  // glob characters are plain inside a class
      {"[*?]", "x", false},
      {"[\xC3\xA0-\xC3\xBF]", "\xC3\xA9", true},  // ranges of code points
      {"[!\xC3\xA9]", "\xC3\xA9", false},
      {"a\\*", "a\\b", true},  // backslash is an ordinary character
      {"x!*", "x!y", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(component_matches(c.pattern, c.name), c.matches)
        << c.pattern << " vs " << c.name;
  }
}

// Many stars before a character the name lacks: a matcher that retries every way of sharing
// the name among the stars takes about C(300, 60) steps here and never finishes; retrying
// only from the last star takes a few times pattern x name.
TEST(GlobPattern, HostilePatternsMatchWithoutBlowingUp) {
  std::string stars;
  for (int i = 0; i < 60; ++i) stars += "*a";
  const std::string name(300, 'a');
  EXPECT_FALSE(component_matches(stars + "b", name));
  EXPECT_TRUE(component_matches(stars, name));
  EXPECT_TRUE(component_matches(stars + "*", name + "b"));
  EXPECT_FALSE(component_matches(stars + "[!a]", name));
  EXPECT_TRUE(component_matches(stars + "?", name));
}

TEST(GlobPattern, ComponentKindsAndShape) {
  const auto compiled = GlobPattern::compile("/data//**/x*/.hidden/");
  ASSERT_TRUE(compiled.has_value());
  EXPECT_TRUE(compiled->absolute());
  EXPECT_TRUE(compiled->directories_only());
  const auto& components = compiled->components();
  ASSERT_EQ(components.size(), 4u);
  EXPECT_EQ(components[0].kind, GlobComponent::Kind::Literal);
  EXPECT_EQ(components[0].literal, "data");
  EXPECT_EQ(components[1].kind, GlobComponent::Kind::Recursive);
  EXPECT_EQ(components[2].kind, GlobComponent::Kind::Wildcard);
  EXPECT_EQ(components[3].kind, GlobComponent::Kind::Literal);
  EXPECT_EQ(components[3].literal, ".hidden");

  const auto relative = GlobPattern::compile("a/*.json");
  ASSERT_TRUE(relative.has_value());
  EXPECT_FALSE(relative->absolute());
  EXPECT_FALSE(relative->directories_only());
}

TEST(GlobPattern, SyntaxErrorsNameTheirPosition) {
  const std::string run(kGlobWildcardRun);
  const std::string alone(kGlobRecursiveNotAlone);
  const std::string range(kGlobInvalidRange);
  const std::pair<const char*, std::string> cases[] = {
      {"***", "Pattern syntax error near position 2: " + run},
      {"a/***/b", "Pattern syntax error near position 4: " + run},
      {"a**", "Pattern syntax error near position 2: " + alone},
      {"**a", "Pattern syntax error near position 2: " + alone},
      {"x/**b/c", "Pattern syntax error near position 4: " + alone},
      {"x/b**", "Pattern syntax error near position 4: " + alone},
      // Positions count characters, not bytes.
      {"\xC3\xA9**", "Pattern syntax error near position 2: " + alone},
      {"\xC3\xA9/[", "Pattern syntax error near position 2: " + range},
      {"[abc", "Pattern syntax error near position 0: " + range},
      {"[]", "Pattern syntax error near position 0: " + range},
      {"[!]", "Pattern syntax error near position 0: " + range},
      {"x[z-a]", "Pattern syntax error near position 1: " + range},
      {"a/[b/c]", "Pattern syntax error near position 2: " + range},
      // The first error in the pattern is the one reported.
      {"[a/***", "Pattern syntax error near position 0: " + range},
  };
  for (const auto& [pattern, message] : cases) {
    const auto compiled = GlobPattern::compile(pattern);
    ASSERT_FALSE(compiled.has_value()) << pattern;
    EXPECT_EQ(compiled.error().message(), message) << pattern;
  }
  EXPECT_EQ(run, "wildcards are either regular `*` or recursive `**`");
  EXPECT_EQ(alone, "recursive wildcards must form a single path component");
  EXPECT_EQ(range, "invalid range pattern");
}

TEST(GlobPattern, ValidEdgesCompile) {
  for (const char* pattern : {"**", "**/**", "a/**", "**/a", "*", "[a-a]", "[!!]", "a]b"}) {
    EXPECT_TRUE(GlobPattern::compile(pattern).has_value()) << pattern;
  }
}

}  // namespace
}  // namespace jolvan
