#include <gtest/gtest.h>

#include <string>

#include "ndjson/row_line.h"

namespace jolvan {
namespace {

std::string line_of(std::string_view span) {
  std::string out;
  append_row_line(out, span);
  return out;
}

TEST(RowLine, LineBreaksAreFoundAtEveryPosition) {
  for (std::size_t length = 0; length < 40; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (const char brk : {'\n', '\r'}) {
        std::string span(length, 'x');
        EXPECT_FALSE(has_line_break(span));
        span[at] = brk;
        EXPECT_TRUE(has_line_break(span)) << length << " " << at;
      }
    }
  }
  // Bytes next to 0x0A and 0x0D in value are not taken for them.
  EXPECT_FALSE(has_line_break("\x09\x0b\x0c\x0e\x8a\x8d\xff\x00\x09\x0b\x0c\x0e\x8a\x8d"));
}

TEST(RowLine, OneLineSpansStayByteForByte) {
  for (const std::string span : {R"({"a": 1, "b": [1, 2]})", R"({ "s" : "x	y" })", "1.50",
                                 R"("\u00e9")", "{\"c\":\"\x01\"}"}) {
    EXPECT_EQ(line_of(span), span);
  }
}

TEST(RowLine, MultiLineSpansAreCompacted) {
  const struct {
    std::string span;
    std::string expected;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"b\": [1, 2]\n}", R"({"a":1,"b":[1,2]})"},
      {"{ \"s\": \"x y\"\r\n}", R"({"s":"x y"})"},
      // Control bytes inside a string of a multi-line row become escapes.
      {"{\"t\":\"a\tb\"\n}", R"({"t":"a\tb"})"},
      {"[\"\x0b\x01\b\f\",\n\"line\nbreak\r\"]", R"(["\u000b\u0001\b\f","line\nbreak\r"])"},
      // Escapes stay as written, an escaped quote does not end the string.
      {"{\"q\": \"a\\\" b\\\\\" ,\n \"n\": 1E3}", R"({"q":"a\" b\\","n":1E3})"},
      {"[\n12345678901234567890,\n\"\\u00e9\"]", R"([12345678901234567890,"\u00e9"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(line_of(c.span), c.expected) << c.span;
}

}  // namespace
}  // namespace jolvan
