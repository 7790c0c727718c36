// Borrowed scalar keys: every raw scalar hashes and compares exactly like the Value it decodes
// to, so sets and maps of Values find it without building one.
#include "values/value_lookup.h"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include <string>
#include <vector>

namespace jolvan {
namespace {

struct RawScalar {
  bool is_string;
  std::string text;  // a string's raw bytes between the quotes, or an atom's text
};

// Spellings that decode to equal values sit next to each other; the table also holds invalid
// UTF-8, malformed escapes and numbers, and integers around the 64-bit and double limits.
const std::vector<RawScalar>& raw_scalars() {
  static const std::vector<RawScalar> table{
      {true, "a"}, {true, "\\u0061"}, {true, "\\u0041"}, {true, "A"}, {true, ""},
      {true, "caf\xC3\xA9"}, {true, "caf\\u00e9"}, {true, "caf\\u00E9"},
      {true, "\xFF"}, {true, "\xEF\xBF\xBD"}, {true, "\\ud83d"}, {true, "\xC3"},
      {true, "\xED\xA0\x80"}, {true, "\\ud83d\\ude00"}, {true, "\xF0\x9F\x98\x80"},
      {true, "\\x41"}, {true, "41"}, {true, "a\\"}, {true, "\\\""}, {true, "\""},
      {true, "1"}, {true, "1.0"}, {true, "true"}, {true, "null"},
      {true, "a long string that does not fit in any small-string buffer"},
      {true, "a long string that does not fit in any small-string buffer\\u0021"},
      {true, "a long string that does not fit in any small-string buffer!"},
      {false, "1"}, {false, "1.0"}, {false, "1e0"}, {false, "10e-1"}, {false, "0.1e1"},
      {false, "001"}, {false, "1.00000000000000000000001"},
      {false, "0"}, {false, "-0"}, {false, "0.0"}, {false, "-0.0"}, {false, "0e5"}, {false, "00"},
      {false, "9223372036854775807"}, {false, "9223372036854775807.0"},
      {false, "9223372036854775808"}, {false, "92233720368547758080e-1"},
      {false, "-9223372036854775808"}, {false, "-9223372036854775809"},
      {false, "18446744073709551616"}, {false, "1.8446744073709551616e19"},
      {false, "9007199254740993"}, {false, "9007199254740992"}, {false, "9007199254740993.0"},
      {false, "0.1"}, {false, "0.10000000000000001"}, {false, "1.5"}, {false, "15e-1"},
      {false, "-"}, {false, "1.2.3"}, {false, "12abc"}, {false, "-nan"}, {false, "-Infinity"},
      {false, "true"}, {false, "tru"}, {false, "false"}, {false, "fals"},
      {false, "null"}, {false, "nullx"},
  };
  return table;
}

// The Value a match builds when nothing is borrowed.
Value built(const RawScalar& raw) {
  return raw.is_string ? Value::string(decode_string(raw.text)) : read_atom(raw.text);
}

ScalarKey key_of(const RawScalar& raw, std::string& text_scratch, Number& number_scratch) {
  return raw.is_string ? string_key(raw.text, text_scratch) : atom_key(raw.text, number_scratch);
}

TEST(ScalarKey, StandsForTheValueItDecodesTo) {
  for (const RawScalar& raw : raw_scalars()) {
    std::string text_scratch;
    Number number_scratch;
    const ScalarKey key = key_of(raw, text_scratch, number_scratch);
    const Value value = built(raw);
    SCOPED_TRACE(raw.text);
    EXPECT_EQ(to_value(key), value);
    EXPECT_EQ(to_value(key).type(), value.type());
    EXPECT_EQ(hash_value(key), hash_value(value));
    EXPECT_EQ(ValueHash{}(key), ValueHash{}(value));
    // Tables keyed by Value iterate as they did with absl's own hash of Values.
    EXPECT_EQ(ValueHash{}(value), absl::Hash<Value>{}(value));
  }
}

TEST(ScalarKey, ComparesLikeTheValuesDo) {
  const std::vector<RawScalar>& table = raw_scalars();
  std::size_t equal_pairs = 0;
  for (const RawScalar& a : table) {
    std::string text_scratch;
    Number number_scratch;
    const ScalarKey key = key_of(a, text_scratch, number_scratch);
    for (const RawScalar& b : table) {
      const bool expected = built(a) == built(b);
      SCOPED_TRACE(a.text + " vs " + b.text);
      EXPECT_EQ(key == built(b), expected);
      EXPECT_EQ(ValueEq{}(key, built(b)), expected);
      EXPECT_EQ(ValueEq{}(built(b), key), expected);
      if (expected) {
        EXPECT_EQ(ValueHash{}(key), ValueHash{}(built(b)));
      }
      equal_pairs += expected && &a != &b;
    }
  }
  EXPECT_GT(equal_pairs, 40u);  // the table does hold different spellings of one value
}

TEST(ScalarKey, BorrowsTheRawTextWhenItNeedsNoDecoding) {
  std::string scratch = "untouched";
  const std::string raw = "plain text, valid UTF-8: caf\xC3\xA9";
  EXPECT_EQ(string_key(raw, scratch).text.data(), raw.data());
  EXPECT_EQ(scratch, "untouched");
  EXPECT_EQ(string_key("caf\\u00e9", scratch).text, "caf\xC3\xA9");
  EXPECT_EQ(string_key("bad \xFF byte", scratch).text, "bad \xEF\xBF\xBD byte");
}

TEST(ScalarKey, FindsValuesInASetOfValues) {
  absl::flat_hash_set<Value, ValueHash, ValueEq> set;
  for (const RawScalar& raw : raw_scalars()) set.insert(built(raw));
  for (const RawScalar& raw : raw_scalars()) {
    std::string text_scratch;
    Number number_scratch;
    const auto found = set.find(key_of(raw, text_scratch, number_scratch));
    ASSERT_NE(found, set.end()) << raw.text;
    EXPECT_EQ(*found, built(raw));
  }
  std::string text_scratch;
  EXPECT_EQ(set.find(string_key("never inserted", text_scratch)), set.end());
}

}  // namespace
}  // namespace jolvan
