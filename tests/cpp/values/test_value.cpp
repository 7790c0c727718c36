// JSON values: atoms, string decoding, building captured containers, equality and hash.
#include "values/value.h"

#include <gtest/gtest.h>
#include <iconv.h>

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace jolvan {
namespace {

// The tests follow JSON values from single atoms and strings up to whole documents. For
// containers, record turns a text into the event list a capture would hold, and parse passes it to
// build_value; the results are then inspected, or compared and hashed against each other. String
// decoding is tested directly on raw contents that raw_string cuts out of a text. There iconv
// serves as an independent judge, both of whether the output is valid UTF-8 and of what the
// escapes mean.
const std::string kFFFD = "\xEF\xBF\xBD";

// A file that cannot be opened reads as an empty string. Tests over files guard against that with
// a minimum count or nesting depth.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The raw content of the string whose opening quote is at json[at]; `at` moves past the
// closing quote.
std::string_view raw_string(std::string_view json, std::size_t& at) {
  // The increment steps over the opening quote, so `at` must stand on a quote when the function is
  // called. The loop below moves two bytes at a backslash, which keeps an escaped quote inside the
  // string.
  const std::size_t start = ++at;
  while (at < json.size() && json[at] != '"') at += json[at] == '\\' ? 2 : 1;
  // A text ending in a backslash pushes `at` one past the end, and min brings it back: for `"a\`
  // the index runs 1, 2, 4 and the content is `a\`. The result is a view into json, which must
  // outlive it.
  const std::string_view raw = json.substr(start, std::min(at, json.size()) - start);
  // For an unterminated string `at` is now beyond the end, so callers have to test it with < and
  // not for equality with the size.
  ++at;
  return raw;
}

// Records the events a capture would hold for a JSON text, the way the walker records them:
// a string right after `{` or `,` inside an object is a key, separators are not checked.
ScanEventList record(std::string_view json) {
  // Does no decoding and no checking of its own: raw strings and atoms go into the list as
  // written, which lets tests record malformed atoms and escapes.
  ScanEventList events;
  std::vector<bool> in_object;  // one entry per open container
  // True from a `{`, or a comma directly inside an object, until the next string, atom-free
  // container or close settles it; it tells a key from a string value.
  bool expect_key = false;
  std::size_t at = 0;
  while (at < json.size()) {
    const char c = json[at];
    if (c == '{' || c == '[') {
      events.push_open(c == '{' ? ContainerKind::Object : ContainerKind::Array);
      in_object.push_back(c == '{');
      expect_key = c == '{';
      ++at;
    } else if (c == '}' || c == ']') {
      events.push_close();
      // The text must not close more containers than it opened, since pop_back on an empty vector
      // is undefined.
      in_object.pop_back();
      expect_key = false;
      ++at;
    } else if (c == ',') {
      // The innermost open container decides: in `{"a":[1,"x"]}` the comma belongs to the array,
      // so "x" is a value.
      expect_key = !in_object.empty() && in_object.back();
      ++at;
    } else if (c == '"') {
      const std::string_view raw = raw_string(json, at);
      if (expect_key) {
        events.push_key(raw);
      } else {
        events.push_string(raw);
      }
      // Colons are skipped without a trace, so clearing the flag here is what makes the second
      // string of `"a":"b"` a value.
      expect_key = false;
    } else if (c == ':' || c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      ++at;
    } else {
      // Each byte that ends an atom has its own branch above, so the atom holds at least one byte
      // and the outer loop moves forward. Quotes and opening brackets do not end an atom.
      const std::size_t start = at;
      constexpr std::string_view kAtomEnds = ",]}: \n\r\t";
      while (at < json.size() && kAtomEnds.find(json[at]) == std::string_view::npos) ++at;
      events.push_atom(json.substr(start, at - start));
    }
  }
  return events;
}

// For texts that are expected to build. A failure is reported with the text and the caller goes on
// with null, so a helper call does not end the test; tests of the depth limit call build_value
// themselves.
Value parse(std::string_view json) {
  const std::expected<Value, NestingTooDeep> value = build_value(record(json));
  EXPECT_TRUE(value.has_value()) << json;
  return value.value_or(Value::null());
}

// Valid UTF-8 by the C library's own converter, which rejects overlong forms, surrogates
// and code points past U+10FFFF.
bool is_valid_utf8(std::string text) {
  // Takes its own copy of the text because iconv wants a pointer to non-const input. The UTF-32
  // output is thrown away; what matters is whether the conversion succeeds.
  iconv_t converter = iconv_open("UTF-32LE", "UTF-8");
  char* in = text.data();
  std::size_t in_left = text.size();
  // A UTF-8 byte starts at most one code point of four bytes, so the buffer cannot run out and a
  // failure must come from the input.
  std::string out(text.size() * 4 + 4, '\0');
  char* out_at = out.data();
  std::size_t out_left = out.size();
  const std::size_t result = iconv(converter, &in, &in_left, &out_at, &out_left);
  iconv_close(converter);
  return result != static_cast<std::size_t>(-1) && in_left == 0;
}

// ---- Types and atoms ----

TEST(JsonType, CodesAndNames) {
  // The position of a row is the numeric code expected for its type, so the order of the rows is
  // part of the test.
  const std::vector<std::pair<JsonType, std::string_view>> names = {
      {JsonType::Null, "null"},     {JsonType::Boolean, "boolean"}, {JsonType::Number, "number"},
      {JsonType::String, "string"}, {JsonType::Array, "array"},     {JsonType::Object, "object"},
  };
  for (std::size_t code = 0; code < names.size(); ++code) {
    EXPECT_EQ(static_cast<std::size_t>(names[code].first), code);
    EXPECT_EQ(json_type_name(names[code].first), names[code].second);
  }
  // The variant's alternatives line up with the codes.
  EXPECT_EQ(Value::null().type(), JsonType::Null);
  EXPECT_EQ(Value::boolean(false).type(), JsonType::Boolean);
  EXPECT_EQ(Value::number(Number::from_integer(1)).type(), JsonType::Number);
  EXPECT_EQ(Value::string("").type(), JsonType::String);
  EXPECT_EQ(Value::array({}).type(), JsonType::Array);
  EXPECT_EQ(Value::object({}).type(), JsonType::Object);
}

struct AtomCase {
  std::string atom;
  // Kept apart from the value because the two can disagree: `x` and the empty atom have type
  // Number by their first byte, but read as null.
  JsonType type_by_first_byte;
  Value value;
};

// `t` gives true, `f` gives false and `n` gives null whatever follows, so `nope` is null. Of the
// rest, a digit or `-` leads to a number, even a malformed one, while `+1` and `x` read as null.
TEST(ReadAtom, OnlyTheFirstByteDecides) {
  const Value yes = Value::boolean(true);
  const Value no = Value::boolean(false);
  const Value null = Value::null();
  const std::vector<AtomCase> cases = {
      {"true", JsonType::Boolean, yes},   {"tru", JsonType::Boolean, yes},
      {"t", JsonType::Boolean, yes},      {"false", JsonType::Boolean, no},
      {"fals", JsonType::Boolean, no},    {"null", JsonType::Null, null},
      {"nul", JsonType::Null, null},      {"nope", JsonType::Null, null},
      {"nullx", JsonType::Null, null},    {"", JsonType::Number, null},
      {"x", JsonType::Number, null},      {"+1", JsonType::Number, null},
      {"1", JsonType::Number, Value::number(Number::from_integer(1))},
      {"-5", JsonType::Number, Value::number(Number::from_integer(-5))},
      {"-", JsonType::Number, Value::number(Number::decimal_text("-"))},
      {"1.2.3", JsonType::Number, Value::number(Number::decimal_text("1.2.3"))},
  };
  for (const AtomCase& c : cases) {
    SCOPED_TRACE("[" + c.atom + "]");
    EXPECT_EQ(atom_type(c.atom), c.type_by_first_byte);
    const Value value = read_atom(c.atom);
    EXPECT_EQ(value.type(), c.value.type());
    EXPECT_TRUE(value == c.value);
  }
  // Equality does not pin down the stored text, since `1.2.3` and `1.2.30` are equal numbers, so
  // the kind and text are checked directly.
  const Value malformed = read_atom("1.2.3");
  EXPECT_EQ(malformed.as_number().kind, Number::Kind::DecimalText);
  EXPECT_EQ(malformed.as_number().text, "1.2.3");
  const Value big = read_atom("12345678901234567890");
  EXPECT_EQ(big.as_number().kind, Number::Kind::BigInteger);
  EXPECT_EQ(big.as_number().text, "12345678901234567890");
}

// ---- String decoding ----

struct DecodeCase {
  // Content between the quotes, as raw_string returns it, with escapes still in place.
  std::string raw;
  std::string text;
};

TEST(DecodeString, Escapes) {
  const std::vector<DecodeCase> cases = {
      {"", ""},
      {"plain text", "plain text"},
      {R"(a\"b)", "a\"b"},
      {R"(\\)", "\\"},
      {R"(\/)", "/"},
      {R"(\b\f\n\r\t)", "\b\f\n\r\t"},
      {R"(\u0041\u00e9\u00E9\u20AC)", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"(\u0000)", std::string(1, '\0')},
      {R"(\\u0041)", R"(\u0041)"},
      // Surrogate pairs combine; anything else around a surrogate becomes U+FFFD.
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD834\uDD1E!)", "\xF0\x9D\x84\x9E!"},
      {R"(\ud83d)", kFFFD},
      {R"(\ud83dx)", kFFFD + "x"},
      {R"(\ude00)", kFFFD},
      {R"(\ude00\ud83d)", kFFFD + kFFFD},
      {R"(\ud83d\u0041)", kFFFD + "A"},
      {R"(\ud83d\ud83d\ude00)", kFFFD + "\xF0\x9F\x98\x80"},
      {R"(\ud83d\ude0)", kFFFD + kFFFD},
      {R"(\ud83d\n)", kFFFD + "\n"},
      // A malformed \u escape becomes U+FFFD and takes six bytes, or what is left.
      {R"(\u12)", kFFFD},
      {R"(\u)", kFFFD},
      {R"(a\u12G4xy)", "a" + kFFFD + "xy"},
      {R"(\uZZZZ1)", kFFFD + "1"},
      // An unknown escape is dropped with its backslash; a final backslash is dropped.
      {R"(\x41)", "41"},
      {R"(\a\')", ""},
      {"a\\", "a"},
      {"\\", ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE("raw: " + c.raw);
    EXPECT_EQ(decode_string(c.raw), c.text);
  }
}

// A prefix that could have started a valid sequence counts as one error: F1 80 80 before E1 gives
// a single U+FFFD. Bytes that could not have continued one are replaced singly, so E0 80 AF gives
// three, because 80 may not follow E0.
TEST(DecodeString, InvalidUtf8BecomesReplacementCharacters) {
  const std::vector<DecodeCase> cases = {
      // The example of the Unicode standard for replacing maximal ill-formed subparts.
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"},
      {"\xC0\xAF", kFFFD + kFFFD},                           // overlong
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},               // overlong
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},               // an encoded surrogate
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},   // past U+10FFFF
      {"\xE2\x82", kFFFD},                                   // cut short
      {"\xE2\x82x", kFFFD + "x"},
      {"\xFF\xFE", kFFFD + kFFFD},
      {"\xE9t\xE9", kFFFD + "t" + kFFFD},                    // Latin-1
      {"\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x98\x80\xC3\xA9"},
      {"\xEF\xBF\xBD", kFFFD},
      // Past the first eight-byte word, and at the very end.
      {"abcdefghijk\xFFlmnopqrstuvwxyz\xC3", "abcdefghijk" + kFFFD + "lmnopqrstuvwxyz" + kFFFD},
      // Escapes and invalid raw bytes together: the escape's bytes are not merged in.
      {"\xC3\\u00A9", kFFFD + "\xC2\xA9"},
      {"\\n\xF0\x9F\x98", "\n" + kFFFD},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE("raw: " + c.raw);
    EXPECT_EQ(decode_string(c.raw), c.text);
  }
}

// The buffer's old content must be replaced, not extended. The shorter second and third results
// would show any leftover, and the third goes through the repair of invalid bytes.
TEST(DecodeString, IntoReusesTheBuffer) {
  std::string out = "left over from an earlier, much longer string";
  decode_string_into(R"(a\tb)", out);
  EXPECT_EQ(out, "a\tb");
  decode_string_into("c", out);
  EXPECT_EQ(out, "c");
  decode_string_into("\xFF", out);
  EXPECT_EQ(out, kFFFD);
}

// Every string of a conformance suite's string tests (valid, invalid and questionable ones:
// lone surrogates, bad escapes, overlong and truncated UTF-8) decodes to valid UTF-8.
TEST(DecodeString, ConformanceStringsDecodeToValidUtf8) {
  const std::filesystem::path folder =
      std::filesystem::path(JOLVAN_DATA_DIR) / "jsontestsuite" / "test_parsing";
  int strings = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    // Matches the suite's valid, invalid and undecided files alike, as the prefix before
    // `_string_` is not looked at.
    if (name.find("_string_") == std::string::npos) continue;
    const std::string json = read_file(entry.path().string());
    // raw_string leaves `at` after the closing quote, and the search resumes there. The loop ends
    // when find returns npos, which is not less than the size. Quotes are simply paired, so in a
    // broken file the piece between them may not be a real string; it must still decode to valid
    // UTF-8.
    for (std::size_t at = json.find('"'); at < json.size(); at = json.find('"', at)) {
      const std::string_view raw = raw_string(json, at);
      const std::string text = decode_string(raw);
      EXPECT_TRUE(is_valid_utf8(text)) << name;
      ++strings;
    }
  }
  // Shows that the folder was read and the name filter still matches.
  EXPECT_GT(strings, 80);
}

// What a string decodes to by another route: the C library converts each run of \u escapes
// from UTF-16; other escapes map to their characters. Empty when the converter refuses the
// run (a lone surrogate), which the comparison then leaves out.
std::optional<std::string> decode_by_utf16_conversion(std::string_view raw) {
  std::string text;
  std::string utf16;  // the pending run of \u escapes, little-endian
  // Converts the pending run and appends it to text; false means that iconv refused it. A run is
  // converted in one call because the two halves of a surrogate pair must be seen together.
  auto flush = [&]() {
    if (utf16.empty()) return true;
    iconv_t converter = iconv_open("UTF-8", "UTF-16LE");
    char* in = utf16.data();
    std::size_t in_left = utf16.size();
    // Each two-byte unit needs at most three bytes of UTF-8 and gets four here, so the output
    // always fits.
    std::string out(utf16.size() * 2, '\0');
    char* out_at = out.data();
    std::size_t out_left = out.size();
    const std::size_t result = iconv(converter, &in, &in_left, &out_at, &out_left);
    iconv_close(converter);
    if (result == static_cast<std::size_t>(-1) || in_left != 0) return false;
    // out was filled with zero bytes up front, so just the part iconv wrote is taken.
    text.append(out.data(), out.size() - out_left);
    // Without this the next flush would append the same characters again.
    utf16.clear();
    return true;
  };
  for (std::size_t at = 0; at < raw.size();) {
    // Takes the escape only when all six bytes are there. Valid input is assumed: stoul throws
    // when the four bytes do not begin with a number in base 16.
    if (raw[at] == '\\' && at + 6 <= raw.size() && raw[at + 1] == 'u') {
      const unsigned unit = std::stoul(std::string(raw.substr(at + 2, 4)), nullptr, 16);
      utf16 += static_cast<char>(unit & 0xFF);
      utf16 += static_cast<char>(unit >> 8);
      at += 6;
      continue;
    }
    // The pending run comes earlier in the string than this byte, so it has to be written first.
    if (!flush()) return std::nullopt;
    if (raw[at] == '\\' && at + 1 < raw.size()) {
      const char escaped = raw[at + 1];
      // The two strings are parallel: `n` stands at index 5 of the first, and a newline at index 5
      // of the second. An escape outside the list has no agreed meaning, so the string gets no
      // expected value.
      const std::string_view from = "\"\\/bfnrt";
      const std::string_view to = "\"\\/\b\f\n\r\t";
      if (from.find(escaped) == std::string_view::npos) return std::nullopt;
      text += to[from.find(escaped)];
      at += 2;
    } else {
      // Raw bytes are copied without repair, so the result is a fair reference just for input that
      // is already valid UTF-8.
      text += raw[at++];
    }
  }
  if (!flush()) return std::nullopt;
  return text;
}

// Raw UTF-8 from real documents, and the valid string tests of a conformance suite with their
// \u escapes and surrogate pairs.
TEST(DecodeString, AgreesWithUtf16ConversionOnRealStrings) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path data(JOLVAN_DATA_DIR);
  for (const char* name : {"twitter.json", "citm_catalog.json", "github_events.json",
                           "amazon_cellphones.ndjson"}) {
    files.push_back(data / "corpus" / name);
  }
  const std::filesystem::path suite = data / "jsontestsuite" / "test_parsing";
  for (const auto& entry : std::filesystem::directory_iterator(suite)) {
    // Restricted to the files a parser must accept, because the reference conversion has no answer
    // for lone surrogates or unknown escapes.
    if (entry.path().filename().string().starts_with("y_string")) files.push_back(entry.path());
  }
  int compared = 0;
  int escaped = 0;
  int with_surrogates = 0;
  for (const std::filesystem::path& file : files) {
    const std::string json = read_file(file.string());
    for (std::size_t at = json.find('"'); at < json.size(); at = json.find('"', at)) {
      const std::string_view raw = raw_string(json, at);
      const std::optional<std::string> expected = decode_by_utf16_conversion(raw);
      // Each string of these files must convert by the other route as well; one that iconv refuses
      // fails the test.
      ASSERT_TRUE(expected.has_value()) << file << ": " << raw;
      ASSERT_EQ(decode_string(raw), *expected) << file << ": " << raw;
      ++compared;
      if (raw.find("\\u") != std::string_view::npos) ++escaped;
      const bool surrogate = raw.find("\\uD") != std::string_view::npos ||
                             raw.find("\\ud") != std::string_view::npos;
      if (surrogate) ++with_surrogates;
    }
  }
  EXPECT_GT(compared, 50000);
  EXPECT_GT(escaped, 20);
  EXPECT_GT(with_surrogates, 5);
}

// ---- Building captured containers ----

TEST(BuildValue, ContainersInDocumentOrder) {
  const Value value = parse(R"({"b": [true, null, "x", 1.50], "a": {}, "b": [], "\u0063": -7})");
  ASSERT_EQ(value.type(), JsonType::Object);
  const Value::Object& members = value.as_object();
  ASSERT_EQ(members.size(), 4u);  // the duplicate key is kept
  EXPECT_EQ(members[0].key, "b");
  EXPECT_EQ(members[1].key, "a");
  EXPECT_EQ(members[2].key, "b");
  EXPECT_EQ(members[3].key, "c");  // keys are decoded

  const Value::Array& first = members[0].value.as_array();
  ASSERT_EQ(first.size(), 4u);
  EXPECT_TRUE(first[0].as_boolean());
  EXPECT_TRUE(first[1].is_null());
  EXPECT_EQ(first[2].as_string(), "x");
  EXPECT_EQ(first[3].as_number().kind, Number::Kind::DecimalText);
  EXPECT_EQ(first[3].as_number().text, "1.50");  // kept as written
  EXPECT_TRUE(members[1].value.as_object().empty());
  EXPECT_TRUE(members[2].value.as_array().empty());
  EXPECT_EQ(members[3].value.as_number().integer, -7);
}

TEST(BuildValue, StringsAndKeysAreDecoded) {
  const Value value = parse(R"({"k\ud83d": "\ud83d\ude00\x41", "\n": ["\u00e9"]})");
  const Value::Object& members = value.as_object();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].key, "k" + kFFFD);
  // The literal is split in two because a hexadecimal escape takes as many hex digits as follow
  // it, and `41` would be read as part of \x80. The `41` is what remains of the unknown escape
  // `\x41`.
  EXPECT_EQ(members[0].value.as_string(), "\xF0\x9F\x98\x80" "41");
  EXPECT_EQ(members[1].key, "\n");
  EXPECT_EQ(members[1].value.as_array()[0].as_string(), "\xC3\xA9");
}

TEST(BuildValue, ValueWithoutItsOwnKeyTakesTheLatestKey) {
  // `{"a":1 "b":2}` with its comma missing: the walker treats "b" as a value of key a.
  ScanEventList events;
  events.push_open(ContainerKind::Object);
  events.push_key("a");
  events.push_atom("1");
  events.push_string("b");
  events.push_atom("2");
  events.push_close();
  const Value value = build_value(events).value();
  const Value::Object& members = value.as_object();
  // One key event and three values: 1, "b" and 2 each become a member of their own.
  ASSERT_EQ(members.size(), 3u);
  for (const Member& member : members) EXPECT_EQ(member.key, "a");
  EXPECT_EQ(members[1].value.as_string(), "b");
}

// Containers still open at the end of the list are closed as they stand, here both the object and
// the array around it. An empty list gives null rather than an error.
TEST(BuildValue, CutShortListsStillBuild) {
  ScanEventList open_only;
  open_only.push_open(ContainerKind::Array);
  open_only.push_atom("1");
  open_only.push_open(ContainerKind::Object);
  EXPECT_TRUE(build_value(open_only).value() == parse("[1, {}]"));

  EXPECT_TRUE(build_value(ScanEventList{}).value().is_null());

  ScanEventList trailing = record("[1] [2]");  // nothing after the first value counts
  EXPECT_TRUE(build_value(trailing).value() == parse("[1]"));
}

// nested(2, '{', '}', "1") gives {"k":{"k":1}}. With braces an inner text is needed, since the
// last key would otherwise have no value.
std::string nested(int depth, char open, char close, const std::string& inner = "") {
  std::string text;
  for (int k = 0; k < depth; ++k) text += open == '{' ? "{\"k\":" : std::string(1, open);
  text += inner;
  text.append(depth, close);
  return text;
}

// Counts containers on the deepest path: an atom is 0, [] is 1 and [1, {}] is 2. It recurses once
// per level, which the limit of build_value keeps to a thousand for built values.
std::size_t nesting_of(const Value& value) {
  std::size_t deepest = 0;
  if (value.type() == JsonType::Array) {
    for (const Value& element : value.as_array()) deepest = std::max(deepest, nesting_of(element));
  } else if (value.type() == JsonType::Object) {
    for (const Member& member : value.as_object()) {
      deepest = std::max(deepest, nesting_of(member.value));
    }
  } else {
    return 0;
  }
  return deepest + 1;
}

// Depth is what counts, not the number of containers. 999 arrays around {"a":[]} reach 999 + 2 =
// 1001 and are refused, while the same arrays around {},[],[1] stay at 1000. In the mixed rows, 1
// + 999 + 1 is one too many and 1 + 998 + 1 just fits.
TEST(BuildValue, AtMostAThousandNestedContainers) {
  struct DepthCase {
    std::string json;
    bool builds;
  };
  const std::vector<DepthCase> cases = {
      {nested(1000, '[', ']'), true},
      {nested(1001, '[', ']'), false},
      {nested(1000, '[', ']', "1"), true},
      {nested(1000, '{', '}', "1"), true},
      {nested(1001, '{', '}', "1"), false},
      {nested(999, '[', ']', "{},[],{\"a\":[]}"), false},  // one level too deep on the right
      {nested(999, '[', ']', "{},[],[1]"), true},          // many containers, none deeper
      {nested(1, '[', ']', nested(999, '{', '}', "[]")), false},
      {nested(1, '[', ']', nested(998, '{', '}', "[]")), true},
  };
  for (const DepthCase& c : cases) {
    const std::expected<Value, NestingTooDeep> value = build_value(record(c.json));
    // The texts run to thousands of bytes, so a failure shows the first twelve and the length.
    EXPECT_EQ(value.has_value(), c.builds) << c.json.substr(0, 12) << " " << c.json.size();
    if (value) {
      // Rows that build are all exactly at the limit; a shallower one added to the table would
      // fail here.
      EXPECT_EQ(nesting_of(*value), 1000u);
    }
  }
}

// ---- Equality and hash ----

struct EqualityCase {
  std::string a;
  std::string b;
  bool equal;
};

// Arrays compare in order, objects as collections of members in which order is ignored but repeats
// count: {"a":1,"a":1} differs from {"a":1}. Strings compare after decoding, so a lone surrogate
// equals a written U+FFFD. For rows that differ the hashes must differ too, which is stricter than
// a hash table requires and means the hash has to reflect array order and repeated members.
TEST(ValueEquality, EqualValuesHashEqually) {
  const std::vector<EqualityCase> cases = {
      {"[1]", "[1.0]", true},
      {"[1]", "[1e0]", true},
      {"[-0]", "[0.0]", true},
      {"[1]", "[\"1\"]", false},
      {"[true]", "[1]", false},
      {"[null]", "[false]", false},
      {"[false]", "[true]", false},
      {"[null]", "[null]", true},
      {"[\"a\"]", "[\"\\u0061\"]", true},
      {"[\"\\u00e9\"]", "[\"\xC3\xA9\"]", true},
      {"[\"\\ud83d\"]", "[\"\\ufffd\"]", true},
      {"[\"a\"]", "[\"A\"]", false},
      {"[\"\"]", "[null]", false},
      {"[1,2]", "[2,1]", false},
      {"[1]", "[1,1]", false},
      {"[]", "[null]", false},
      {"[[]]", "[{}]", false},
      {"[1,[2,\"x\"]]", "[1.0,[20e-1,\"x\"]]", true},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1,"b":2,"c":3})", R"({"c":3,"a":1,"b":2})", true},
      {R"({"a":1,"a":1})", R"({"a":1})", false},
      {R"({"a":1,"a":2})", R"({"a":2,"a":1})", true},
      {R"({"a":1,"a":1})", R"({"a":1,"a":2})", false},
      {R"({"a":1,"b":1})", R"({"a":1,"c":1})", false},
      {R"({"a":1})", R"({"a":"1"})", false},
      {R"({"a":{"x":1,"y":[2]}})", R"({"a":{"y":[2.0],"x":1}})", true},
      {R"({"a":{"x":1,"y":[2]}})", R"({"a":{"y":[3],"x":1}})", false},
      {R"({"a":[1,2]})", R"({"a":[2,1]})", false},
      {"{}", "{}", true},
      {"{}", "[]", false},
  };
  for (const EqualityCase& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    const Value a = parse(c.a);
    const Value b = parse(c.b);
    EXPECT_EQ(a == b, c.equal);
    // Checked from both sides because matching the members of one object against another could
    // succeed in one direction alone.
    EXPECT_EQ(b == a, c.equal);
    if (c.equal) {
      EXPECT_EQ(hash_value(a), hash_value(b));
    } else {
      EXPECT_NE(hash_value(a), hash_value(b));
    }
  }
}

TEST(ValueEquality, DistinctValuesInAHashSet) {
  // 1, 1.0 and 1e0 are one number; "1" is a string.
  const Value elements = parse(R"([1, 1.0, 1e0, "1", {"a":1,"b":2}, {"b":2.0,"a":1}, null,
                                   false, [1], [1.0], "1"])");
  const absl::flat_hash_set<Value> distinct(elements.as_array().begin(),
                                            elements.as_array().end());
  // Eleven elements leave six values: the number 1, the string "1", the object, null, false and
  // the array [1].
  EXPECT_EQ(distinct.size(), 6u);
}

// Reverses the members of every object, recursively.
Value with_members_reversed(Value value) {
  if (value.type() == JsonType::Array) {
    // Each child is moved out, rebuilt and assigned back to its place, which avoids copying whole
    // subtrees at every level. Arrays keep their order, since changing it would change the value.
    for (Value& element : value.as_array()) element = with_members_reversed(std::move(element));
  } else if (value.type() == JsonType::Object) {
    Value::Object& members = value.as_object();
    std::reverse(members.begin(), members.end());
    for (Member& member : members) member.value = with_members_reversed(std::move(member.value));
  }
  return value;
}

// Whole real documents: a copy, and a copy with every object's members reversed, are equal
// and hash equally; dropping any one top-level member or element makes them differ.
TEST(ValueEquality, RealDocumentsAreEqualWhateverTheMemberOrder) {
  for (const char* name : {"corpus/twitter.json", "corpus/citm_catalog.json",
                           "corpus/github_events.json"}) {
    SCOPED_TRACE(name);
    const Value document = parse(read_file(std::string(JOLVAN_DATA_DIR) + "/" + name));
    // An unreadable file would parse to null, which has depth 0, and the comparisons below would
    // pass trivially. The depth also ensures that there are members inside members to reverse.
    ASSERT_GE(nesting_of(document), 3u);
    const Value copy = document;
    const Value reversed = with_members_reversed(document);
    EXPECT_TRUE(document == copy);
    EXPECT_TRUE(document == reversed);
    EXPECT_EQ(hash_value(document), hash_value(reversed));
    const bool is_object = document.type() == JsonType::Object;
    const std::size_t size =
        is_object ? document.as_object().size() : document.as_array().size();
    for (std::size_t drop = 0; drop < size; ++drop) {
      // A fresh copy each time, so that exactly one top-level entry is missing and every position
      // gets its turn.
      Value smaller = document;
      const auto offset = static_cast<std::ptrdiff_t>(drop);
      if (is_object) {
        smaller.as_object().erase(smaller.as_object().begin() + offset);
      } else {
        smaller.as_array().erase(smaller.as_array().begin() + offset);
      }
      EXPECT_FALSE(document == smaller);
      // Each top-level entry must contribute to the hash; one that was left out would go unnoticed
      // by the equality check above.
      EXPECT_NE(hash_value(document), hash_value(smaller));
    }
  }
}

}  // namespace
}  // namespace jolvan
