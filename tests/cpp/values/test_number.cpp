// Number literals: classification, exact decimal value, equality and hash, conversion to double.
#include "values/number.h"

#include <gtest/gtest.h>

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace jolvan {
namespace {

// The tests check number literals in four steps: the kind a text is classified as, its exact
// decimal form, equality and hash built on that value, and conversion to double. Fixed tables hold
// the hard cases, while read_file and number_literals feed literals from real JSON files to the
// bulk tests. There the expected result comes from a respelling of the same value or from strtod.
// number_groups is shared by the three table-driven equality tests, so a spelling added there is
// compared, hashed and counted at once.
constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A file that cannot be opened gives an empty string, not an error. Callers therefore check how
// many literals they found before they trust a loop over them.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The number literals of a JSON text, found outside strings: runs of the bytes a number can
// hold that start with `-` or a digit.
std::vector<std::string> number_literals(const std::string& json) {
  // Expects JSON whose strings are closed. The runs are not checked for number syntax: `1.2-3`
  // would come out as one literal.
  std::vector<std::string> literals;
  std::size_t i = 0;
  while (i < json.size()) {
    const char c = json[i];
    if (c == '"') {
      for (++i; i < json.size() && json[i] != '"'; ++i) {
        // Together with the loop's own step this skips the escaped byte, so `\"` does not end the
        // string. After a backslash at the very end i passes the size, which both loop conditions
        // tolerate.
        if (json[i] == '\\') ++i;
      }
      ++i;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      // The loop below tests for the zero byte by hand because strchr also finds the terminator of
      // its set, and a NUL in the text would otherwise count as part of a number.
      const std::size_t start = i;
      while (i < json.size() && json[i] != '\0' && std::strchr("0123456789+-.eE", json[i])) ++i;
      literals.push_back(json.substr(start, i - start));
    } else {
      // Bytes such as `.`, `e` and `+` continue a run but cannot start one, so the `e` of `true`
      // is passed over here.
      ++i;
    }
  }
  return literals;
}

// Plain == is both too strict and too loose here: NaN differs from itself, and 0.0 equals -0.0.
// This treats all NaNs as one value, whatever their sign, and keeps the two zeros apart.
bool same_double(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

// ---- Classification ----

struct ClassifyCase {
  std::string literal;
  Number::Kind kind;
  std::int64_t integer;  // Integer only
  std::string text;      // the others
};

// An optional minus and digits make an integer, with leading zeros allowed. The last value that
// fits 64 bits is Integer and the next one, 9223372036854775808, is BigInteger with its digits
// kept as text. Everything else falls to DecimalText, even malformed or empty input, so
// classification has no failure result. Outer blanks are trimmed before the kind is chosen, which
// is why ` 1.50 ` keeps the text `1.50`.
TEST(ClassifyNumber, KindAndPayload) {
  using K = Number::Kind;
  const std::vector<ClassifyCase> cases = {
      {"0", K::Integer, 0, ""},
      {"-0", K::Integer, 0, ""},
      {"42", K::Integer, 42, ""},
      {"007", K::Integer, 7, ""},
      {"-007", K::Integer, -7, ""},
      {"000000000000000000000000000001", K::Integer, 1, ""},
      {"9223372036854775807", K::Integer, kMaxInt64, ""},
      {"-9223372036854775808", K::Integer, kMinInt64, ""},
      {"9223372036854775808", K::BigInteger, 0, "9223372036854775808"},
      {"-9223372036854775809", K::BigInteger, 0, "-9223372036854775809"},
      {"12345678901234567890", K::BigInteger, 0, "12345678901234567890"},
      {" \t\n\r\f42 \t\n\r\f", K::Integer, 42, ""},
      {"\t99999999999999999999\n", K::BigInteger, 0, "99999999999999999999"},
      {"1.5", K::DecimalText, 0, "1.5"},
      {"1e5", K::DecimalText, 0, "1e5"},
      {"-0.0", K::DecimalText, 0, "-0.0"},
      {" 1.50 ", K::DecimalText, 0, "1.50"},
      {"+1", K::DecimalText, 0, "+1"},
      {"-", K::DecimalText, 0, "-"},
      {"--1", K::DecimalText, 0, "--1"},
      {"1-", K::DecimalText, 0, "1-"},
      {"1.2.3", K::DecimalText, 0, "1.2.3"},
      {"12abc", K::DecimalText, 0, "12abc"},
      {"1 2", K::DecimalText, 0, "1 2"},
      {"\v1", K::DecimalText, 0, "\v1"},  // vertical tab is not trimmed
      {"", K::DecimalText, 0, ""},
  };
  for (const ClassifyCase& c : cases) {
    SCOPED_TRACE("literal: [" + c.literal + "]");
    const Number number = classify_number(c.literal);
    // A wrong kind stops the test, since the kind decides which payload field can be compared.
    ASSERT_EQ(number.kind, c.kind);
    if (c.kind == K::Integer) {
      EXPECT_EQ(number.integer, c.integer);
    } else {
      EXPECT_EQ(number.text, c.text);
    }
  }
}

// ---- Exact decimal value ----

struct FormCase {
  std::string literal;  // classified first, so integers take the integer path
  // Listed as well_formed, negative, digits, exponent. The value is the digits read as an integer,
  // times ten to the exponent.
  DecimalForm form;
};

// The digits lose leading and trailing zeros, and the exponent makes up for it. For `-12.340e-2`
// the digits are 12340 with three places after the point, so the exponent is -2 - 3 = -5; dropping
// the last zero gives 1234 and -4. Zero has empty digits, exponent 0 and no sign. For `1.2.30` the
// part after the first point is `2.30`, four bytes, and the dropped zero brings -4 to -3.
TEST(DecimalForm, NormalFormOfEachSpelling) {
  const std::vector<FormCase> cases = {
      {"1", {true, false, "1", 0}},
      {"1.0", {true, false, "1", 0}},
      {"10e-1", {true, false, "1", 0}},
      {"0.1e1", {true, false, "1", 0}},
      {"100", {true, false, "1", 2}},
      {"-1200", {true, true, "12", 2}},
      {"0.00120", {true, false, "12", -4}},
      {"-12.340e-2", {true, true, "1234", -4}},
      {"1.5E+3", {true, false, "15", 2}},
      {"+5", {true, false, "5", 0}},
      {"1.", {true, false, "1", 0}},
      {".5", {true, false, "5", -1}},
      {"0", {true, false, "", 0}},
      {"-0", {true, false, "", 0}},
      {"-0.000e-7", {true, false, "", 0}},
      {"-9223372036854775808", {true, true, "9223372036854775808", 0}},
      {"12345678901234567890", {true, false, "1234567890123456789", 1}},
      // The exponent saturates at the 64-bit limits, before and after the adjustments.
      {"1e9223372036854775807", {true, false, "1", kMaxInt64}},
      {"1e99999999999999999999", {true, false, "1", kMaxInt64}},
      {"10e9223372036854775807", {true, false, "1", kMaxInt64}},
      {"1e-99999999999999999999", {true, false, "1", kMinInt64}},
      {"1.5e-9223372036854775808", {true, false, "15", kMinInt64}},
      // Malformed texts: the first `.` is the point, other bytes stay among the digits.
      {"1.2.3", {false, false, "12.3", -3}},
      {"1.2.30", {false, false, "12.3", -3}},
      {"12abc", {false, false, "12abc", 0}},
      {"--1", {false, true, "-1", 0}},
      {"-", {false, false, "", 0}},
      {".", {false, false, "", 0}},
      {"1e", {false, false, "1", 0}},
      {"1e+", {false, false, "1", 0}},
      {"1e5x", {false, false, "1", 5}},
  };
  for (const FormCase& c : cases) {
    SCOPED_TRACE("literal: " + c.literal);
    // The fields are compared one at a time so that a failure names the one that is wrong.
    const DecimalForm form = decimal_form(classify_number(c.literal));
    EXPECT_EQ(form.well_formed, c.form.well_formed);
    EXPECT_EQ(form.negative, c.form.negative);
    EXPECT_EQ(form.digits, c.form.digits);
    EXPECT_EQ(form.exponent, c.form.exponent);
  }
}

// ---- Equality and hash ----

// Spellings within a group are one value; no two groups are.
const std::vector<std::vector<std::string>>& number_groups() {
  // The first spelling stands for its group in the tests below. Several neighbouring groups would
  // be the same double, such as 0.1 and 0.10000000000000001, or 1e400 and 1e401, which both
  // overflow; keeping them apart shows that equality rests on the decimal value. Malformed texts
  // are grouped by their form too: `1e` and `1e+` are equal, but differ from `1` because they are
  // not well formed.
  static const std::vector<std::vector<std::string>> groups = {
      {"1", "1.0", "10e-1", "0.1e1", "1e0", "1E0", "+1", "1.", "001", "100e-2", "0.001e3",
       "1.000000000000000000000000000000"},
      {"0", "-0", "0.0", "-0.0", "0e10", "-0e-10", "000", "0.000e-99999999999999999999", "+0"},
      {"-1", "-1.0", "-10e-1", "-0.1E+1"},
      {"10", "1e1", "10.0", "0.01e3"},
      {"0.1", "1e-1", "0.10", "10e-2"},
      {"0.10000000000000001"},
      {"9007199254740992", "9.007199254740992e15"},
      {"9007199254740993", "9.007199254740993e15"},
      {"12345678901234567890", "1234567890123456789e1", "12345678901234567890.000",
       "1.2345678901234567890e19"},
      {"-9223372036854775808", "-9223372036854775808.0", "-9.223372036854775808e18"},
      {"9223372036854775807", "9.223372036854775807E18"},
      {"1e400", "10e399", "0.1e401"},
      {"1e401"},
      {"2e-400"},
      {"3e-400"},
      {"1.5", "15e-1", "0.15e1", "150E-2"},
      {"1.2.3", "1.2.30", "01.2.3"},
      {"123e-2", "1.23"},
      {"12abc"},
      {"12"},
      {"-", "+", "-.", "-e5"},
      {"1e", "1e+", "1E-"},
  };
  return groups;
}

// Each spelling is compared with the first of its group, itself included, and in both directions.
// Equal hashes are what a hash table needs for these spellings to meet in one slot.
TEST(NumberEquality, SpellingsOfOneValueAreEqualAndHashEqually) {
  for (const auto& group : number_groups()) {
    const Number first = classify_number(group.front());
    for (const std::string& spelling : group) {
      SCOPED_TRACE(group.front() + " vs " + spelling);
      const Number other = classify_number(spelling);
      EXPECT_TRUE(first == other);
      EXPECT_TRUE(other == first);
      EXPECT_EQ(hash_value(first), hash_value(other));
      EXPECT_EQ(decimal_form(first), decimal_form(other));
    }
  }
}

TEST(NumberEquality, DifferentValuesDiffer) {
  const auto& groups = number_groups();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    // Starting at g + 1 takes each pair of groups once and no group against itself.
    for (std::size_t h = g + 1; h < groups.size(); ++h) {
      SCOPED_TRACE(groups[g].front() + " vs " + groups[h].front());
      const Number a = classify_number(groups[g].front());
      const Number b = classify_number(groups[h].front());
      EXPECT_FALSE(a == b);
      // Unequal values may share a hash without breaking a hash table, so this asks for more than
      // correctness: that these values do not collide.
      EXPECT_NE(hash_value(a), hash_value(b));
    }
  }
}

// Runs hash and equality together as a container uses them. A spelling that failed to match its
// group would raise the count, and two groups taken for one would lower it.
TEST(NumberEquality, HashSetCountsEachValueOnce) {
  absl::flat_hash_set<Number> distinct;
  std::size_t spellings = 0;
  for (const auto& group : number_groups()) {
    for (const std::string& spelling : group) {
      distinct.insert(classify_number(spelling));
      ++spellings;
    }
  }
  // Makes sure that there are more spellings than groups, without which the next check would show
  // nothing about duplicates.
  EXPECT_GT(spellings, number_groups().size());
  EXPECT_EQ(distinct.size(), number_groups().size());
}

// Spellings of the same value as `literal`, which has no exponent.
std::vector<std::string> respellings_of(const std::string& literal) {
  // A zero exponent leaves the value alone in each of its forms. A literal that already had an
  // exponent would become malformed here, as in `1e5e0`.
  std::vector<std::string> spellings = {literal + "e0", literal + "E+00", literal + "e-0"};
  const std::size_t point = literal.find('.');
  if (point == std::string::npos) {
    spellings.push_back(literal + ".0");
    // The added zero multiplies by ten and the exponent takes it back: 42 becomes 420e-1.
    spellings.push_back(literal + "0e-1");
  } else {
    spellings.push_back(literal + "000");
    // 43.42 is 4342e-2.
    const std::string fraction = literal.substr(point + 1);
    // Removing the point can leave a leading zero, as when 0.5 becomes 05e-1, so this covers the
    // stripping of such zeros as well.
    spellings.push_back(literal.substr(0, point) + fraction + "e-" +
                        std::to_string(fraction.size()));
  }
  return spellings;
}

// Every literal of a real file, respelled without changing its value, stays equal with an
// equal hash; a change of its last significant digit makes it differ.
TEST(NumberEquality, CorpusLiteralsSurviveRespelling) {
  const std::vector<std::string> literals =
      number_literals(read_file(std::string(JOLVAN_DATA_DIR) + "/corpus/canada.json"));
  // Without this, a missing file would give no literals and the loop would pass without testing
  // anything.
  ASSERT_GT(literals.size(), 100000u);
  for (const std::string& literal : literals) {
    // Holds the precondition of respellings_of.
    ASSERT_EQ(literal.find_first_of("eE"), std::string::npos) << literal;
    const Number number = classify_number(literal);
    for (const std::string& respelled : respellings_of(literal)) {
      const Number other = classify_number(respelled);
      ASSERT_TRUE(number == other) << literal << " vs " << respelled;
      ASSERT_EQ(hash_value(number), hash_value(other)) << literal << " vs " << respelled;
    }
    std::string changed = literal;
    // Replacing one nonzero digit by another is sure to change the value, wherever the point
    // stands. A literal made of zeros has no such digit and is skipped.
    const std::size_t last = changed.find_last_of("123456789");
    if (last == std::string::npos) continue;
    // 9 goes down to 8 because adding one would give the byte after `9`, which is not a digit.
    changed[last] = changed[last] == '9' ? '8' : static_cast<char>(changed[last] + 1);
    ASSERT_FALSE(number == classify_number(changed)) << literal << " vs " << changed;
  }
}

// ---- Conversion to double ----

// The exact decimal expansion of 2^-1075, the midpoint between zero and the smallest
// subnormal double: 5^1075 × 10^-1075.
std::string half_of_smallest_subnormal() {
  // Long multiplication on decimal digits, since no built-in type holds 5^1075.
  std::vector<int> digits = {1};  // least significant first
  for (int k = 0; k < 1075; ++k) {
    int carry = 0;
    for (int& digit : digits) {
      // At most 9 * 5 + 4 = 49, so the carry stays at 4 or less. From 25, stored as {5, 2}: 25
      // leaves 5 and carries 2, then 12 leaves 2 and carries 1, which is appended to give 125.
      const int product = digit * 5 + carry;
      digit = product % 10;
      carry = product / 10;
    }
    while (carry != 0) {
      digits.push_back(carry % 10);
      carry /= 10;
    }
  }
  std::string text = "0.";
  // Pads to exactly 1075 places after the point. 5^1075 has 752 digits, so 323 zeros go in front.
  // The digits are then appended from the back of the vector, where the most significant one
  // stands.
  text.append(1075 - digits.size(), '0');
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) text += static_cast<char>('0' + *it);
  return text;
}

// Results are compared through same_double, so a row may expect NaN or -0.0.
struct DoubleCase {
  std::string text;
  double expected;
};

// Hexadecimal expected values fix the exact bits, so the table does not lean on the compiler's own
// rounding of hard decimals. 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes
// to the even one, 2^53; a single 1 nineteen places after the point tips it up. The texts built
// from `half` do the same at the bottom of the range.
TEST(TextToDouble, CorrectlyRoundedOnHardCases) {
  const std::string half = half_of_smallest_subnormal();
  const double smallest_subnormal = 0x0.0000000000001p-1022;
  const std::vector<DoubleCase> cases = {
      {"0.1", 0x1.999999999999ap-4},
      {"1e23", 0x1.52d02c7e14af6p+76},
      {"7.038531e-26", 0x1.5c87fbp-84},
      {"2.2250738585072011e-308", 0x0.fffffffffffffp-1022},
      {"2.2250738585072012e-308", 0x1p-1022},
      {"9007199254740993", 0x1p+53},                          // a tie: to even, down
      {"9007199254740993.0000000000000000001", 0x1.0000000000001p+53},
      {"1.00000000000000011102230246251565404236316680908203125", 1.0},  // exact tie
      {"1.00000000000000011102230246251565404236316680908203126", 0x1.0000000000001p+0},
      {"1.7976931348623157e308", 0x1.fffffffffffffp+1023},
      {"1.7976931348623158e308", 0x1.fffffffffffffp+1023},
      {"1.7976931348623159e308", kInf},
      {"8.98846567431158e307", 0x1p+1023},
      {"4.9406564584124654e-324", smallest_subnormal},
      {"2.4703282292062327e-324", 0.0},
      {"2.4703282292062328e-324", smallest_subnormal},
      {half, 0.0},                                           // exact tie: to even, zero
      {half + "1", smallest_subnormal},
      {"1e-320", 0x0.00000000007e8p-1022},
      {"123456789012345678901234567890", 0x1.8ee90ff6c373ep+96},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"-0", -0.0},
      {"-0.0", -0.0},
      {"+1.5", 1.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1E+2", 100.0},
  };
  for (const DoubleCase& c : cases) {
    // Cut short because the text of `half` is more than a thousand characters long.
    SCOPED_TRACE(c.text.substr(0, 60));
    const double value = text_to_double(c.text);
    EXPECT_TRUE(same_double(value, c.expected)) << value << " vs " << c.expected;
  }
}

// The words match in any letter case and with a sign, but the whole text must be used up:
// `infinit` and `infinityy` both fail. Outer blanks are refused here too, although classify_number
// trims them.
TEST(TextToDouble, WordsAndRejectedTexts) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<DoubleCase> cases = {
      {"inf", kInf}, {"INF", kInf}, {"+Inf", kInf}, {"-inf", -kInf},
      {"infinity", kInf}, {"-Infinity", -kInf}, {"InFiNiTy", kInf},
      {"nan", nan}, {"NaN", nan}, {"-nan", nan}, {"+NAN", nan},
      // Anything that does not convert as a whole is NaN.
      {"", nan}, {"+", nan}, {"-", nan}, {"++1", nan}, {"+-1", nan}, {"-+1", nan},
      {"--1", nan}, {"1e", nan}, {"1e+", nan}, {".", nan}, {"0x10", nan}, {"1,5", nan},
      {" 1", nan}, {"1 ", nan}, {"1.2.3", nan}, {"12abc", nan}, {"infinit", nan},
      {"infinityy", nan}, {"in", nan}, {"1e5x", nan},
  };
  for (const DoubleCase& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_TRUE(same_double(text_to_double(c.text), c.expected));
  }
}

// 9007199254740995 is 2^53 + 3, a tie between 2^53 + 2 and 2^53 + 4; the even choice is the upper
// one. The largest 64-bit integer, 2^63 - 1, rounds up to 2^63. ` 2.5 ` converts because
// classification has already trimmed it.
TEST(ToDouble, IntegersRoundToNearest) {
  const std::vector<std::pair<Number, double>> cases = {
      {Number::from_integer(0), 0.0},
      {Number::from_integer(-5), -5.0},
      {Number::from_integer(9007199254740993), 0x1p+53},
      {Number::from_integer(9007199254740995), 0x1.0000000000002p+53},
      {Number::from_integer(kMaxInt64), 0x1p+63},
      {Number::from_integer(kMinInt64), -0x1p+63},
      {classify_number("18446744073709551616"), 0x1p+64},
      {classify_number("-18446744073709551617"), -0x1p+64},
      {classify_number(" 2.5 "), 2.5},
      {classify_number("1.2.3"), std::numeric_limits<double>::quiet_NaN()},
  };
  for (const auto& [number, expected] : cases) {
    EXPECT_TRUE(same_double(to_double(number), expected)) << to_double(number);
  }
}

// Every literal of the real files converts exactly as the C library's strtod does.
TEST(ToDouble, AgreesWithStrtodOnCorpusLiterals) {
  for (const char* name : {"corpus/numbers.json", "corpus/canada.json"}) {
    SCOPED_TRACE(name);
    const std::vector<std::string> literals =
        number_literals(read_file(std::string(JOLVAN_DATA_DIR) + "/" + name));
    ASSERT_GT(literals.size(), 10000u);
    for (const std::string& literal : literals) {
      // strtod reads the decimal point of the current locale; a program starts in the "C" locale,
      // where that is `.`.
      const double expected = std::strtod(literal.c_str(), nullptr);
      // The sign of zero counts and is not adjusted as in the next test, so a literal `-0` in
      // these files would fail here: it classifies as the integer 0.
      ASSERT_TRUE(same_double(to_double(classify_number(literal)), expected)) << literal;
    }
  }
}

// The number files of a JSON conformance suite that parsers accept or may accept: huge
// exponents, overflow, underflow, long integers, negative zero.
TEST(ToDouble, AgreesWithStrtodOnConformanceNumbers) {
  const std::filesystem::path folder =
      std::filesystem::path(JOLVAN_DATA_DIR) / "jsontestsuite" / "test_parsing";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("y_number") && !name.starts_with("i_number")) continue;
    ++files;
    const std::vector<std::string> literals = number_literals(read_file(entry.path().string()));
    // Must stop the test when it fails, since front() on an empty vector is undefined.
    ASSERT_EQ(literals.size(), 1u) << name;
    const std::string& literal = literals.front();
    SCOPED_TRACE(name + ": " + literal.substr(0, 40));
    const Number number = classify_number(literal);
    double expected = std::strtod(literal.c_str(), nullptr);
    // An integer literal keeps no sign of zero: `-0` is the integer 0.
    if (number.kind == Number::Kind::Integer) expected += 0.0;
    EXPECT_TRUE(same_double(to_double(number), expected));
  }
  // The exact count catches a name filter that matches too little. It has to be updated when
  // number files are added to or removed from the folder.
  EXPECT_EQ(files, 29);
}

}  // namespace
}  // namespace jolvan
