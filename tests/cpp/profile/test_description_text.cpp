// The printed form of a Description, character for character.
#include "profile/description_text.h"

#include <gtest/gtest.h>

#include <string>

#include "profile_test_support.h"

namespace jolvan {
namespace {

// If the describe run fails, the expectation is recorded and an empty text comes back, so the
// caller goes on without reading a missing description.
std::string text_of(std::string_view document, DescribeOptions options = {}) {
  auto description = testing::describe_bytes(document, options);
  EXPECT_TRUE(description);
  return description ? description_text(*description) : std::string();
}

// The depth of 3 counts the outer object, the array and the object inside it. Only scalars, null
// included, count as distinct: b[] has three elements but two distinct values, and a path holding
// just containers shows a dash. Counts per type appear only when a path has more than one type.
TEST(DescriptionText, NestedDocument) {
  EXPECT_EQ(text_of(R"({"a": 1, "b": [1, 2, {"c": null}]})"),
            "Description(5 paths, max_depth=3, 0.0MB scanned)\n"
            "path       count   distinct  types\n"
            "$              1          \u2014  object\n"
            "a              1          1  number\n"
            "b              1          \u2014  array\n"
            "b[]            3          2  number\u00d72, object\u00d71\n"
            "b[].c          1          1  null\n");
}

// A source without any value is a success with just the title and the column heads.
TEST(DescriptionText, EmptySource) {
  EXPECT_EQ(text_of(""),
            "Description(0 paths, max_depth=0, 0.0MB scanned)\n"
            "path      count   distinct  types\n");
}

TEST(DescriptionText, PathsPastTheCapShowHigh) {
  DescribeOptions options;
  // Three different numbers pass a cap of 2, so the column says high instead of a number.
  options.distinct_cap = 2;
  EXPECT_EQ(text_of("[1, 2, 3]", options),
            "Description(2 paths, max_depth=1, 0.0MB scanned)\n"
            "path      count   distinct  types\n"
            "$             1          \u2014  array\n"
            "[]            3       high  number\n");
}

TEST(DescriptionText, MegabytesHaveOneDecimal) {
  struct Case {
    std::uint64_t bytes;
    std::string shown;
  };
  // 1.25 lies exactly between two decimals and goes to the even digit, 1.2, while 1.26 goes up to
  // 1.3.
  const Case cases[] = {
      {0, "0.0"}, {49'999, "0.0"}, {1'000'000, "1.0"}, {1'250'000, "1.2"},
      {1'260'000, "1.3"}, {523'456'789, "523.5"},
  };
  for (const Case& c : cases) {
    Description description;
    description.bytes_scanned = c.bytes;
    EXPECT_EQ(description_text(description).substr(0, description_text(description).find('\n')),
              "Description(0 paths, max_depth=0, " + c.shown + "MB scanned)");
  }
}

TEST(DescriptionText, FortyRowsThenAPointerToPaths) {
  std::string document = "{";
  for (int i = 0; i < 44; ++i) document += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
  // The last comma becomes the closing brace.
  document.back() = '}';
  const std::string text = text_of(document);
  EXPECT_TRUE(text.starts_with("Description(45 paths, max_depth=1, 0.0MB scanned)\n"));
  EXPECT_TRUE(text.ends_with("k38           1          1  number\n"
                             "\u2026 5 more paths (see .paths())\n"));
  // Two head lines, 40 rows and the closing pointer. The rows are $ and k0 to k38, which leaves
  // k39 to k43, the 5 paths named in the pointer.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2 + 40 + 1);
}

// The path column stops growing at 48 characters, the 4 of its heading plus 44 spaces. The
// 60-character name is not cut; it pushes its own numbers to the right, and the other rows stay
// aligned.
TEST(DescriptionText, LongPathsOverflowTheirColumn) {
  const std::string name(60, 'n');
  EXPECT_EQ(text_of("{\"" + name + "\": [1], \"a\": \"b\"}"),
            "Description(4 paths, max_depth=2, 0.0MB scanned)\n"
            "path" + std::string(44, ' ') + "      count   distinct  types\n"
            "$" + std::string(47, ' ') + "          1          \u2014  object\n" +
            name + "          1          \u2014  array\n" +
            name + "[]          1          1  number\n"
            "a" + std::string(47, ' ') + "          1          1  string\n");
}

// The key has three characters in five bytes, so it gets two spaces of padding to fill the column
// and its numbers line up with those of $. Both top-level objects count towards the same paths.
TEST(DescriptionText, ColumnsCountCharactersNotBytes) {
  // "é" is two bytes: the width is five, the padding counts one character.
  EXPECT_EQ(text_of("{\"\xc3\xa9t\xc3\xa9\": true}\n{\"\xc3\xa9t\xc3\xa9\": 1}"),
            "Description(2 paths, max_depth=1, 0.0MB scanned)\n"
            "path       count   distinct  types\n"
            "$              2          \u2014  object\n"
            "\xc3\xa9t\xc3\xa9            2          2  boolean\u00d71, number\u00d71\n");
}

}  // namespace
}  // namespace jolvan
