// UTF-8 repair: each maximal ill-formed sequence becomes one U+FFFD, through the lossy
// conversion and the appending form alike, at any position relative to the ASCII fast path.
#include "text/utf8_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "text/saturating.h"
#include "text/white_space.h"

namespace jolvan {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(Utf8Repair, Utf8LossyReplacesEachMaximalInvalidSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC3", "\xEF\xBF\xBD"},      // truncated at the end
      {"\xE2\x82", "\xEF\xBF\xBD"},  // one replacement for the prefix
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\x80"
       "a",
       "\xEF\xBF\xBD"
       "a"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(utf8_lossy(bytes_of(input)), expected);
    // The same repair wherever the bad byte falls after a run of ASCII read a word at a time.
    for (const std::size_t ascii : {7u, 8u, 9u, 17u}) {
      const std::string prefix(ascii, 'a');
      std::string appended = "kept:";
      utf8::append_repaired(prefix + input, appended);
      EXPECT_EQ(appended, "kept:" + prefix + expected) << ascii;
    }
  }
}

TEST(Utf8Repair, EndOfValidPointsAtTheFirstIllFormedSequence) {
  EXPECT_EQ(utf8::end_of_valid("abcdefghij", 0), 10u);
  EXPECT_EQ(utf8::end_of_valid("abcdefghij\xFF", 0), 10u);
  EXPECT_EQ(utf8::end_of_valid("caf\xC3\xA9\xC3", 0), 5u);
  EXPECT_EQ(utf8::end_of_valid("\xC3\xA9", 2), 2u);
}

TEST(WhiteSpace, TheUnicodeWhiteSpaceProperty) {
  for (const char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A,
                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_white_space(cp)) << static_cast<unsigned>(cp);
  }
  for (const char32_t cp : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x200B, 0xFEFF, 0x180E, 0x3001}) {
    EXPECT_FALSE(is_unicode_white_space(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(Saturating, StaysAtTheLimits) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  constexpr std::int64_t kMaxSigned = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMinSigned = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(saturating_add(std::uint64_t{2}, std::uint64_t{3}), 5u);
  EXPECT_EQ(saturating_add(kMax - 1, std::uint64_t{2}), kMax);
  EXPECT_EQ(saturating_increment(kMax), kMax);
  EXPECT_EQ(saturating_increment(std::uint64_t{41}), 42u);
  EXPECT_EQ(saturating_add(kMaxSigned, std::int64_t{1}), kMaxSigned);
  EXPECT_EQ(saturating_add(kMinSigned, std::int64_t{-1}), kMinSigned);
  EXPECT_EQ(saturating_add(std::int64_t{-5}, std::int64_t{3}), -2);
}

}  // namespace
}  // namespace jolvan
