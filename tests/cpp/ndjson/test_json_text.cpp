/*
 * Checks the exact bytes that append_json_string and append_json_value add to a string. Two
 * helpers pass them a fresh empty string on each call, so a comparison sees one value's text
 * alone, first for bare strings, then for nested and decoded values.
 */
#include <gtest/gtest.h>

#include <string>

#include "ndjson/json_text.h"
#include "values/value.h"

namespace jolvan {
namespace {

std::string string_text(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::string value_text(const Value& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

TEST(JsonText, StringsEscapeOnlyQuotesBackslashesAndControlBytes) {
  const struct {
    // Holds its own length, so the control-byte row can start with a zero byte; a plain C string
    // would end there.
    std::string text;
    std::string expected;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"/ \x7f \xc3\xa9 \xff", "\"/ \x7f \xc3\xa9 \xff\""},
  };
  for (const auto& c : cases) EXPECT_EQ(string_text(c.text), c.expected) << c.expected;
}

TEST(JsonText, ValuesAreCompactAndNumbersKeepTheirSpelling) {
  Value::Object inner;
  inner.push_back({"k", Value::null()});
  // Repeats the key on purpose: both members must come out, in the order pushed.
  inner.push_back({"k", Value::boolean(false)});
  Value::Array elements;
  elements.push_back(Value::number(Number::from_integer(-42)));
  // Larger than INT64_MAX (9223372036854775807), so a signed 64-bit integer could not carry these
  // digits.
  elements.push_back(Value::number(classify_number("12345678901234567890")));
  elements.push_back(Value::number(classify_number("1.50")));
  elements.push_back(Value::number(classify_number("1E3")));
  elements.push_back(Value::string("\xc3\xa9/\"x\""));
  elements.push_back(Value::object(std::move(inner)));
  elements.push_back(Value::array({}));
  elements.push_back(Value::object({}));
  elements.push_back(Value::boolean(true));
  EXPECT_EQ(value_text(Value::array(std::move(elements))),
            "[-42,12345678901234567890,1.50,1E3,\"\xc3\xa9/\\\"x\\\"\",{\"k\":null,\"k\":false},"
            "[],{},true]");
  // The magnitude is one more than INT64_MAX, so negating before printing would overflow.
  EXPECT_EQ(value_text(Value::number(Number::from_integer(INT64_MIN))), "-9223372036854775808");
}

TEST(JsonText, DecodedStringsComeOutAsRawCharacters) {
  // The value model holds decoded text: an escaped source string is written with the
  // character itself, and an escaped slash as a plain slash.
  EXPECT_EQ(value_text(Value::string(decode_string(R"(\u00e9\/\n)"))), "\"\xc3\xa9/\\n\"");
}

}  // namespace
}  // namespace jolvan
