// The quoted form in which messages show user text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "text/quoted.h"

namespace jolvan {
namespace {

struct Case {
  std::string_view text;
  std::string_view shown;
};

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  const Case cases[] = {
      {"", "\"\""},
      {"plain text", "\"plain text\""},
      {"it's", "\"it's\""},  // single quotes stay as they are
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {std::string_view("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},  // lowercase, no leading zeros
      {"\u0085\u009f", "\"\\u{85}\\u{9f}\""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(quoted(text), shown) << shown;
}

TEST(Quoted, ShowsInvisibleCharactersAsEscapes) {
  const Case cases[] = {
      {"a\u00a0b", "\"a\\u{a0}b\""},          // no-break space
      {"\u3000\u2003", "\"\\u{3000}\\u{2003}\""},  // ideographic and em spaces
      {"\u2028\u2029", "\"\\u{2028}\\u{2029}\""},  // line and paragraph separators
      {"\u200b\u00ad\ufeff", "\"\\u{200b}\\u{ad}\\u{feff}\""},  // zero width, soft hyphen, BOM
      {"\u202e", "\"\\u{202e}\""},             // right-to-left override
      {"\ue000\U0010fffd", "\"\\u{e000}\\u{10fffd}\""},  // private use
      {"\ufffe\uffff\ufdd0", "\"\\u{fffe}\\u{ffff}\\u{fdd0}\""},  // noncharacters
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(quoted(text), shown) << shown;
}

TEST(Quoted, KeepsPrintableTextAsItIs) {
  for (const std::string_view text :
       {"caf\u00e9", "\u65e5\u672c\u8a9e", "\U0001F600", "\u00a1\u00bf\u00ae", "\ufffd"}) {
    std::string expected = "\"";
    expected += text;
    expected += '"';
    EXPECT_EQ(quoted(text), expected) << text;
  }
}

TEST(Quoted, ShowsMalformedUtf8AsReplacementCharacters) {
  EXPECT_EQ(quoted("a\xff" "b"), "\"a\ufffdb\"");
  EXPECT_EQ(quoted("\xc3"), "\"\ufffd\"");                  // truncated sequence
  EXPECT_EQ(quoted("\xed\xa0\x80"), "\"\ufffd\ufffd\ufffd\"");  // encoded surrogate
  EXPECT_EQ(quoted("\xc0\xaf"), "\"\ufffd\ufffd\"");          // overlong form
}

}  // namespace
}  // namespace jolvan
