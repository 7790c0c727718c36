// Column typing: the declaration language and its refusals, inference that keeps numbers
// exact, every declared conversion with its Shape messages, timestamps, uuids and decimals.
#include <cmath>
#include <string>

#include "table/decimal_value.h"
#include "table/timestamp_text.h"
#include "table/uuid_text.h"
#include "table_test_support.h"

namespace jolvan::testing {
namespace {

TEST(Dtype, ParsesNamesAndDecimals) {
  struct Case {
    std::string text;
    std::optional<std::string> display;  // nothing: refused
    bool accepts_null = false;
  };
  // Aliases map to one canonical display name, and a trailing "?" shows up in accepts_null rather
  // than in the name. Precision runs from 1 to 38 and scale may not exceed it, so decimal(3,4) is
  // refused. Blanks and a plus sign inside the parentheses are accepted; upper case and a doubled
  // "?" are not.
  const std::vector<Case> cases = {
      {"int", "int64"}, {"int64", "int64"}, {"float", "float64"}, {"boolean", "bool"},
      {"utf8", "str"}, {"string", "str"}, {"datetime", "timestamp"}, {"uuid", "uuid"},
      {"int8", "int8"}, {"int16", "int16"}, {"int32?", "int32", true}, {"float32", "float32"},
      {"decimal(5,2)", "decimal(5,2)"}, {"decimal( +38 , 0 )?", "decimal(38,0)", true},
      {"decimal(20,0)", "decimal(20,0)"}, {"decimal(0,0)", std::nullopt},
      {"decimal(39,0)", std::nullopt}, {"decimal(3,4)", std::nullopt},
      {"decimal(10)", std::nullopt}, {"decimal(,2)", std::nullopt}, {"decimal(-1,0)", std::nullopt},
      {"decimal(256,0)", std::nullopt}, {"INT", std::nullopt}, {"?", std::nullopt},
      {"int??", std::nullopt}, {"uint8", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto word = parse_dtype(c.text);
    ASSERT_EQ(word.has_value(), c.display.has_value()) << c.text;
    if (!word) continue;
    EXPECT_EQ(dtype_display_name(*word), *c.display) << c.text;
    EXPECT_EQ(word->accepts_null(), c.accepts_null) << c.text;
    EXPECT_TRUE(word->declared());
  }
  EXPECT_FALSE(DtypeWord::undeclared().declared());
}

TEST(Dtype, RefusalMessages) {
  // The message quotes the declaration as it was written, "?" included, although the advice is
  // chosen for the type without it.
  EXPECT_EQ(dtype_refusal_message("uint8?", "n"),
            "dtype \"uint8?\" for column \"n\": unsigned integer widths are not supported yet; "
            "declare the next wider signed type, or \"decimal(20,0)\" for the full uint64 range");
  EXPECT_TRUE(dtype_refusal_message("float16", "n").starts_with(
      "dtype \"float16\" for column \"n\": float16 is deliberately not supported"));
  EXPECT_TRUE(dtype_refusal_message("binary", "n").starts_with(
      "dtype \"binary\" for column \"n\": binary columns are deliberately not supported"));
  EXPECT_TRUE(dtype_refusal_message("category", "n").starts_with(
      "dtype \"category\" for column \"n\": dictionary/categorical encoding"));
  EXPECT_EQ(dtype_refusal_message("INT", "n"),
            "unknown dtype \"INT\" for column \"n\"; expected \"int64\", \"int32\", \"int16\", "
            "\"int8\", \"float64\", \"float32\", \"bool\", \"str\", \"timestamp\", \"uuid\", or "
            "\"decimal(precision,scale)\" \u2014 any with a trailing \"?\" to accept explicit "
            "nulls (\"int32?\")");
}

// EXPECT is used because a gtest ASSERT cannot appear in a function that returns a value. After a
// failure the empty absent column stands in, so the caller does not dereference an error.
ColumnData inferred(std::string_view ndjson) {
  auto column = column_of(ndjson, "v");
  EXPECT_TRUE(column.has_value()) << (column ? "" : column.error().display());
  return column ? std::move(*column) : absent_column(0);
}

TEST(Inference, KeepsNumbersExact) {
  EXPECT_EQ(inferred("{\"v\":1}\n{}\n{\"v\":3}").kind, ColumnKind::Int);
  EXPECT_EQ(inferred("{\"v\":1}\n{}\n{\"v\":3}").validity.null_count, 1u);
  EXPECT_EQ(inferred("{\"v\":1}\n{\"v\":null}").validity.null_count, 1u);

  const ColumnData floats = inferred("{\"v\":1}\n{\"v\":2.5}");
  ASSERT_EQ(floats.kind, ColumnKind::Float);
  EXPECT_EQ(floats.floats, (std::vector<double>{1.0, 2.5}));
  // 9007199254740993 is 2^53 + 1, which no double holds. Typing this column as Float would change
  // the number, so one such integer beside a fraction makes the column Mixed. 2^53 itself converts
  // exactly and still gives Float, and without any fraction the larger integer simply stays Int.
  EXPECT_EQ(inferred("{\"v\":1}\n{\"v\":9007199254740993}\n{\"v\":2.5}").kind, ColumnKind::Mixed);
  EXPECT_EQ(inferred("{\"v\":-9007199254740993}\n{\"v\":2.5}").kind, ColumnKind::Mixed);
  EXPECT_EQ(inferred("{\"v\":9007199254740992}\n{\"v\":0.5}").kind, ColumnKind::Float);
  EXPECT_EQ(inferred("{\"v\":9007199254740993}\n{\"v\":5}").kind, ColumnKind::Int);
  // An integer beyond int64 does not turn the column into floats, since that would round it; the
  // cells stay as values.
  EXPECT_EQ(inferred("{\"v\":1}\n{\"v\":99999999999999999999}").kind, ColumnKind::Mixed);
  EXPECT_EQ(inferred("{\"v\":true}\n{\"v\":1}").kind, ColumnKind::Mixed);
  EXPECT_EQ(inferred("{\"v\":\"a\"}\n{\"v\":\"b\"}").kind, ColumnKind::Str);
  EXPECT_EQ(inferred("{\"v\":true}\n{}").kind, ColumnKind::Bool);
  EXPECT_EQ(inferred("{}\n{\"v\":null}").kind, ColumnKind::Mixed);
  EXPECT_EQ(inferred("{\"v\":{\"a\":1}}").kind, ColumnKind::Mixed);

  // The missing row holds NaN as a placeholder in the buffer. A reader must ask validity, not the
  // number, whether the row has a value.
  const ColumnData nan = inferred("{\"v\":1.5}\n{}");
  EXPECT_TRUE(std::isnan(nan.floats[1]));
  EXPECT_FALSE(nan.validity.is_valid(1));
}

TEST(Inference, Lists) {
  // Row r owns the child elements from offsets[r] up to offsets[r + 1]. The missing row 1 and the
  // empty list in row 2 both add nothing, so 2 repeats, and the validity count of 1 is what tells
  // them apart. The null inside the last list does take a child slot: placeholder 0, marked null
  // in the child's own validity.
  const ColumnData ints = inferred("{\"v\":[1,2]}\n{}\n{\"v\":[]}\n{\"v\":[3,null]}");
  ASSERT_EQ(ints.kind, ColumnKind::List);
  EXPECT_EQ(ints.offsets, (std::vector<std::int64_t>{0, 2, 2, 2, 4}));
  EXPECT_EQ(ints.validity.null_count, 1u);
  ASSERT_EQ(ints.child->kind, ColumnKind::Int);
  EXPECT_EQ(ints.child->ints, (std::vector<std::int64_t>{1, 2, 3, 0}));
  EXPECT_EQ(ints.child->validity.null_count, 1u);

  EXPECT_EQ(inferred("{\"v\":[1,2.5]}").child->kind, ColumnKind::Float);
  // A List column needs elements that share one scalar kind. Mixed elements, nested arrays,
  // objects or a bare number in another row make the whole column Mixed, and the 2^53 rule for
  // integers beside fractions holds among elements too.
  EXPECT_EQ(inferred("{\"v\":[1,\"a\"]}").kind, ColumnKind::Mixed);
  EXPECT_EQ(inferred("{\"v\":[[1]]}").kind, ColumnKind::Mixed);
  EXPECT_EQ(inferred("{\"v\":[{}]}").kind, ColumnKind::Mixed);
  EXPECT_EQ(inferred("{\"v\":[1]}\n{\"v\":1}").kind, ColumnKind::Mixed);
  EXPECT_EQ(inferred("{\"v\":[9007199254740993, 0.5]}").kind, ColumnKind::Mixed);
  // With no element other than null there is nothing to infer a child kind from. The column is
  // still a List, and its child falls back to Mixed.
  const ColumnData empty = inferred("{\"v\":[]}\n{\"v\":[null]}");
  ASSERT_EQ(empty.kind, ColumnKind::List);
  EXPECT_EQ(empty.child->kind, ColumnKind::Mixed);
}

// Returns the refusal without the prefix that display() puts before each Shape error, so the cases
// below compare just the specific part. If the conversion unexpectedly succeeds, the empty string
// makes the caller's comparison fail too. The messages name the column "c" although the path is v.
std::string shape_message(std::string_view ndjson, std::string dtype) {
  auto column = column_of(ndjson, "v", dtype);
  EXPECT_FALSE(column.has_value()) << dtype;
  if (column) return "";
  EXPECT_EQ(column.error().kind, RunError::Kind::Shape);
  const std::string prefix = "data does not fit the requested shape: ";
  const std::string display = column.error().display();
  EXPECT_TRUE(display.starts_with(prefix));
  return display.substr(prefix.size());
}

TEST(Conversion, Messages) {
  // Rows are counted from 0. The spelling 2.0 is refused for int64 although its value is whole:
  // the declared integer types go by how the number is written.
  EXPECT_EQ(shape_message("{\"v\":1}\n{\"v\":2.0}", "int64"),
            "column \"c\" is declared int64 but row 1 holds a number");
  EXPECT_EQ(shape_message("{\"v\":99999999999999999999}", "int64"),
            "column \"c\" is declared int64 but row 0 holds an integer outside int64's range");
  // Row 0 lacks the field and passes; row 1 is refused for its explicit null. A declaration
  // without "?" tolerates absence but not null.
  EXPECT_EQ(shape_message("{}\n{\"v\":null}", "int32"),
            "column \"c\" is declared int32 but row 1 holds null (declare \"int32?\" to accept "
            "explicit nulls)");
  EXPECT_EQ(shape_message("{\"v\":40000}", "int16"),
            "column \"c\" is declared int16 but row 0 holds 40000, outside its range");
  EXPECT_EQ(shape_message("{\"v\":\"2023-02-29\"}", "timestamp"),
            "column \"c\" is declared timestamp but row 0 holds \"2023-02-29\", which is not an "
            "ISO-8601 date-time");
  EXPECT_EQ(shape_message("{\"v\":\"xyz\"}", "uuid"),
            "column \"c\" is declared uuid but row 0 holds \"xyz\", which is not a UUID");
  EXPECT_EQ(shape_message("{\"v\":123.456}", "decimal(5,2)"),
            "column \"c\" is declared decimal(5,2) but row 0 holds 123.456, which it cannot "
            "represent exactly");
  // The limit here is the digits, not the places: at scale 2, 1234.5 becomes 123450, six digits
  // where the precision allows five. The case before it fails on the scale instead, as 123.456
  // needs three places.
  EXPECT_EQ(shape_message("{\"v\":1234.5}", "decimal(5,2)"),
            "column \"c\" is declared decimal(5,2) but row 0 holds 1234.5, which it cannot "
            "represent exactly");
  EXPECT_EQ(shape_message("{\"v\":1}", "str"), "column \"c\" is declared str but row 0 holds a number");
  EXPECT_EQ(shape_message("{\"v\":[1]}", "bool"), "column \"c\" is declared bool but row 0 holds an array");
  EXPECT_EQ(shape_message("{\"v\":{}}", "float64"), "column \"c\" is declared float64 but row 0 holds an object");
  EXPECT_EQ(shape_message("{\"v\":true}", "decimal(5,2)"),
            "column \"c\" is declared decimal(5,2) but row 0 holds a boolean");
  EXPECT_EQ(shape_message("{\"v\":\"1\"}", "int8"), "column \"c\" is declared int8 but row 0 holds a string");
}

TEST(Conversion, NullsMissingAndValues) {
  // Under "int32?" the explicit null and the missing field both become nulls, hence the count of
  // 2.
  auto nullable = column_of("{\"v\":null}\n{}\n{\"v\":7}", "v", "int32?");
  ASSERT_TRUE(nullable.has_value());
  EXPECT_EQ(nullable->kind, ColumnKind::SmallInt);
  EXPECT_EQ(nullable->width, 2);
  EXPECT_EQ(nullable->validity.null_count, 2u);
  EXPECT_EQ(nullable->ints[2], 7);
  // Both ends of the int8 range are accepted, and the missing row leaves a 0 placeholder in the
  // buffer.
  auto missing = column_of("{}\n{\"v\":-128}\n{\"v\":127}", "v", "int8");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->ints, (std::vector<std::int64_t>{0, -128, 127}));

  // A declared float type permits rounding: 0.1 becomes the nearest float, and the 20-digit
  // integer below becomes 1e20, where inference without a declaration would have kept it as a
  // value.
  auto floats = column_of("{\"v\":1}\n{\"v\":0.1}", "v", "float32");
  ASSERT_TRUE(floats.has_value());
  EXPECT_EQ(floats->floats32, (std::vector<float>{1.0f, 0.1f}));
  auto doubles = column_of("{\"v\":99999999999999999999}", "v", "float64");
  ASSERT_TRUE(doubles.has_value());
  EXPECT_EQ(doubles->floats[0], 1e20);

  auto decimals = column_of("{\"v\":123.45}\n{\"v\":1e2}\n{\"v\":-0.5}", "v", "decimal(5,2)");
  ASSERT_TRUE(decimals.has_value());
  // Decimals are stored as integers scaled by 10^scale. At scale 2, 123.45 is 12345, 1e2 is 10000
  // and -0.5 is -50.
  EXPECT_EQ(decimals->decimals, (std::vector<__int128>{12345, 10000, -50}));
  EXPECT_EQ(decimals->precision, 5);
  EXPECT_EQ(decimals->scale, 2);
  auto wide = column_of("{\"v\":18446744073709551615}", "v", "decimal(20,0)");
  ASSERT_TRUE(wide.has_value());
  EXPECT_EQ(int128_text(wide->decimals[0]), "18446744073709551615");

  auto uuids = column_of("{\"v\":\"00112233-4455-6677-8899-AABBCCDDEEFF\"}\n{\"v\":\"00112233445566778899aabbccddeeff\"}", "v", "uuid");
  ASSERT_TRUE(uuids.has_value());
  ASSERT_EQ(uuids->bytes.size(), 32u);
  // Each row takes 16 consecutive bytes. Hyphens and letter case are gone after parsing, so both
  // spellings give the same bytes.
  EXPECT_TRUE(std::equal(uuids->bytes.begin(), uuids->bytes.begin() + 16, uuids->bytes.begin() + 16));
  EXPECT_EQ(uuids->bytes[0], 0x00);
  EXPECT_EQ(uuids->bytes[15], 0xFF);
}

TEST(Decimal, ExactAtPrecision38) {
  // 36 digits before the point and 2 after make exactly 38, the largest precision; the value has
  // to come through digit for digit, which a detour through double would not allow.
  const Number big = classify_number("123456789012345678901234567890123456.78");
  const auto unscaled = scale_decimal(big, 38, 2);
  ASSERT_TRUE(unscaled.has_value());
  EXPECT_EQ(int128_text(*unscaled), "12345678901234567890123456789012345678");
  EXPECT_EQ(int128_text(*scale_decimal(classify_number("-99999999999999999999999999999999999999"), 38, 0)),
            "-99999999999999999999999999999999999999");
  // 10^38 has 39 digits, one too many. The next two cases fail on huge exponents in either
  // direction, while a zero fits whatever its exponent is.
  EXPECT_FALSE(scale_decimal(classify_number("100000000000000000000000000000000000000"), 38, 0));
  EXPECT_FALSE(scale_decimal(classify_number("1e400"), 38, 0));
  EXPECT_FALSE(scale_decimal(classify_number("1e-400"), 38, 38));
  EXPECT_EQ(*scale_decimal(classify_number("0e999999"), 5, 2), 0);
  // The trailing zero of 1.50 does not count against the scale, so the number fits one decimal
  // place exactly as 15.
  EXPECT_EQ(*scale_decimal(classify_number("1.50"), 3, 1), 15);
  EXPECT_FALSE(scale_decimal(classify_number("1.2.3"), 10, 2));
}

TEST(Timestamp, Forms) {
  // Results are microseconds since 1970-01-01T00:00:00Z. A text without an offset is read as UTC.
  const auto at = [](std::string_view text) { return parse_timestamp(text); };
  const std::int64_t jan1 = 1704067200LL * 1'000'000;  // 2024-01-01T00:00:00Z
  EXPECT_EQ(at("2024-01-01"), jan1);
  EXPECT_EQ(at("2024-01-01Z"), jan1);
  EXPECT_EQ(at("2024-01-01T10:00Z"), jan1 + 10 * 3600LL * 1'000'000);
  // The offset is subtracted to reach UTC: 10:00+02:00 is 08:00, and 10:00-0130 on the next line
  // is 11:30. Offsets may be written with a colon, without one, or as hours alone.
  EXPECT_EQ(at("2024-01-01T10:00:00+02:00"), jan1 + 8 * 3600LL * 1'000'000);
  EXPECT_EQ(at("2024-01-01t10:00:00-0130"), jan1 + (11 * 3600LL + 1800) * 1'000'000);
  EXPECT_EQ(at("2024-01-01 10:00:00+05"), jan1 + 5 * 3600LL * 1'000'000);
  // Second 60, a leap second, is accepted and counted as second 59; second 61 is refused below.
  EXPECT_EQ(at("2024-01-01 10:00:60Z"), jan1 + (10 * 3600LL + 59) * 1'000'000);
  // Digits past the microsecond are cut off, not rounded: .1234567 gives 123456.
  EXPECT_EQ(at("2024-01-01T10:00:00.1234567Z"), jan1 + 10 * 3600LL * 1'000'000 + 123456);
  EXPECT_EQ(at("2024-01-01T00:00:00.5"), jan1 + 500000);
  EXPECT_EQ(at("1970-01-01"), 0);
  EXPECT_EQ(at("1969-12-31T23:59:59Z"), -1'000'000);
  EXPECT_EQ(at("0000-03-01"), days_from_civil(0, 3, 1) * 86400LL * 1'000'000);
  EXPECT_EQ(at("2024-02-29"), jan1 + 59LL * 86400 * 1'000'000);
  EXPECT_EQ(at("2000-02-29").has_value(), true);
  for (std::string_view bad : {"2023-02-29", "1900-02-29", "2024-1-1", "2024-01-01T", "2024-01-01T24:00",
                               "2024-01-01T10:00:61", "2024-01-01T10:00:00.", "2024-01-01x",
                               "2024-01-01T10:00+24:00", "2024-01-01T10:00+02:60", "2024-01-01T10:00Zz",
                               "2024-13-01", "2024-00-10", "2024-04-31", "24-01-01", ""}) {
    EXPECT_FALSE(at(bad).has_value()) << bad;
  }
}

TEST(Uuid, Forms) {
  EXPECT_TRUE(parse_uuid("123e4567-e89b-12d3-a456-426614174000").has_value());
  EXPECT_TRUE(parse_uuid("123E4567E89B12D3A456426614174000").has_value());
  EXPECT_FALSE(parse_uuid("123e4567-e89b-12d3-a456-42661417400g").has_value());
  // This text has the right 32 digits and four hyphens, but the first hyphen comes one digit late.
  // Hyphens are accepted just at their standard places.
  EXPECT_FALSE(parse_uuid("123e4567e-89b-12d3-a456-426614174000").has_value());
  EXPECT_FALSE(parse_uuid("123e4567").has_value());
}

}  // namespace
}  // namespace jolvan::testing
