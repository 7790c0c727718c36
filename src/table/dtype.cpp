/*
 * Turns the text of a declared column type into a packed DtypeWord, turns a word back into a name,
 * and words the error for a text that was refused. parse_dtype takes off a trailing "?", looks the
 * rest up in a fixed table of names and falls back to the decimal form with its two parameters, so
 * null acceptance is handled once for both. dtype_refusal_message does not parse again: it trusts
 * its caller that the text was refused and only picks the explanation. Nothing here keeps state
 * between calls.
 */
#include "table/dtype.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "text/quoted.h"

namespace jolvan {
namespace {

struct NamedType {
  std::string_view name;
  DtypeKind kind;
  // Becomes the word's first parameter. Types without a width leave it 0, so two spellings of one
  // type, such as "str" and "utf8", give equal words.
  std::uint8_t width;
};

constexpr std::array<NamedType, 16> kNamedTypes{{
    {"int", DtypeKind::Int64, 0},       {"int64", DtypeKind::Int64, 0},
    {"float", DtypeKind::Float64, 0},   {"float64", DtypeKind::Float64, 0},
    {"bool", DtypeKind::Bool, 0},       {"boolean", DtypeKind::Bool, 0},
    {"str", DtypeKind::Str, 0},         {"utf8", DtypeKind::Str, 0},
    {"string", DtypeKind::Str, 0},      {"datetime", DtypeKind::Timestamp, 0},
    {"timestamp", DtypeKind::Timestamp, 0}, {"uuid", DtypeKind::Uuid, 0},
    {"int8", DtypeKind::SmallInt, 0},   {"int16", DtypeKind::SmallInt, 1},
    {"int32", DtypeKind::SmallInt, 2},  {"float32", DtypeKind::Float32, 0},
}};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// An optional "+" and one or more digits whose value is at most 255.
std::optional<std::uint8_t> byte_number(std::string_view text) {
  // Trimming comes before the sign, so " +7 " gives 7 while "+ 7" fails on its inner space.
  text = trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches a blank text and a lone "+", which would otherwise pass the loop as 0.
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so value never goes above 2559 and a long run of digits cannot
    // overflow: "300" goes 3, 30, 300 and stops here.
    if (value > 255) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

std::optional<DtypeWord> parse_decimal(std::string_view text, bool accepts_null) {
  constexpr std::string_view kOpen = "decimal(";
  if (!text.starts_with(kOpen) || !text.ends_with(')') || text.size() < kOpen.size() + 1) {
    return std::nullopt;
  }
  const std::string_view inner = text.substr(kOpen.size(), text.size() - kOpen.size() - 1);
  // The split is at the first comma. In "decimal(10,2,3)" the scale text is "2,3", which
  // byte_number refuses at the second comma.
  const std::size_t comma = inner.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto precision = byte_number(inner.substr(0, comma));
  const auto scale = byte_number(inner.substr(comma + 1));
  if (!precision || !scale) return std::nullopt;
  // With 38 digits the largest unscaled value, 10^38 - 1, still fits a signed 128-bit integer. A
  // scale equal to the precision is allowed and leaves no digits before the point.
  if (*precision < 1 || *precision > 38 || *scale > *precision) return std::nullopt;
  // "decimal(10,2)" without "?" packs to 0x020A0800: scale 2, precision 10, kind 8, no nulls.
  return DtypeWord::make(DtypeKind::Decimal, accepts_null, *precision, *scale);
}

}  // namespace

std::optional<DtypeWord> parse_dtype(std::string_view text) {
  bool accepts_null = false;
  if (text.ends_with('?')) {
    text.remove_suffix(1);
    accepts_null = true;
  }
  for (const NamedType& named : kNamedTypes) {
    if (text == named.name) return DtypeWord::make(named.kind, accepts_null, named.width);
  }
  return parse_decimal(text, accepts_null);
}

// The name leaves out whether nulls are accepted. An undeclared word has kind bits of 0 and would
// read as "int64", so declared() has to be checked first.
std::string dtype_display_name(DtypeWord word) {
  switch (word.kind()) {
    case DtypeKind::Int64: return "int64";
    case DtypeKind::Float64: return "float64";
    case DtypeKind::Bool: return "bool";
    case DtypeKind::Str: return "str";
    case DtypeKind::Timestamp: return "timestamp";
    case DtypeKind::Uuid: return "uuid";
    case DtypeKind::SmallInt:
      return word.width() == 0 ? "int8" : word.width() == 1 ? "int16" : "int32";
    case DtypeKind::Float32: return "float32";
    case DtypeKind::Decimal: return fmt::format("decimal({},{})", word.precision(), word.scale());
  }
  return "?";
}

std::string dtype_refusal_message(std::string_view text, std::string_view column) {
  std::string_view name = text;
  // The "?" is dropped only for choosing the reason; the messages quote the text as it was given.
  if (name.ends_with('?')) name.remove_suffix(1);
  std::string_view reason;
  if (name == "uint8" || name == "uint16" || name == "uint32" || name == "uint64") {
    reason =
        "unsigned integer widths are not supported yet; declare the next wider signed type, or "
        "\"decimal(20,0)\" for the full uint64 range";
  } else if (name == "half" || name == "float16") {
    reason =
        "float16 is deliberately not supported: JSON numbers are parsed at full precision, and "
        "half-float support is patchy across pandas and parquet \u2014 declare \"float32\"";
  } else if (name == "bytes" || name == "binary" || name == "large_binary") {
    reason =
        "binary columns are deliberately not supported: JSON has no binary values, only encoded "
        "strings \u2014 keep the base64/hex string as \"str\" (fixed 16-byte ids are covered by "
        "\"uuid\")";
  } else if (name == "category" || name == "dictionary" || name == "categorical") {
    reason =
        "dictionary/categorical encoding is deliberately not supported as a column type: it is a "
        "storage optimization, and the parquet writer already applies dictionary encoding on disk "
        "\u2014 declare the logical type (\"str\") instead";
  } else {
    return fmt::format(
        "unknown dtype {} for column {}; expected \"int64\", \"int32\", \"int16\", \"int8\", "
        "\"float64\", \"float32\", \"bool\", \"str\", \"timestamp\", \"uuid\", or "
        "\"decimal(precision,scale)\" \u2014 any with a trailing \"?\" to accept explicit nulls "
        "(\"int32?\")",
        quoted(text), quoted(column));
  }
  return fmt::format("dtype {} for column {}: {}", quoted(text), quoted(column), reason);
}

}  // namespace jolvan
