// Column type declarations (the `dtypes=` language): parsing a type text into a 32-bit dtype
// word, the word's parts, its display name, and the messages for texts that do not parse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace jolvan {

enum class DtypeKind : std::uint8_t {
  Int64 = 0,
  Float64 = 1,
  Bool = 2,
  Str = 3,
  Timestamp = 4,
  Uuid = 5,
  SmallInt = 6,
  Float32 = 7,
  Decimal = 8,
};

// One declared type packed in 32 bits: bits 0-7 accept explicit nulls (0 or 1; 2 marks a
// column without declaration), bits 8-15 the kind, bits 16-23 the first parameter (small
// integer width 0/1/2 for 8/16/32 bits, or decimal precision), bits 24-31 the decimal scale.
struct DtypeWord {
  std::uint32_t bits = kUndeclaredBits;

  static constexpr std::uint32_t kUndeclaredBits = 2;

  static DtypeWord undeclared() { return {}; }
  static DtypeWord make(DtypeKind kind, bool accepts_null, std::uint8_t first = 0,
                        std::uint8_t second = 0) {
    return {static_cast<std::uint32_t>(accepts_null ? 1 : 0) |
            (static_cast<std::uint32_t>(kind) << 8) | (std::uint32_t{first} << 16) |
            (std::uint32_t{second} << 24)};
  }

  bool declared() const { return (bits & 0xFF) != kUndeclaredBits; }
  bool accepts_null() const { return (bits & 0xFF) == 1; }
  DtypeKind kind() const { return static_cast<DtypeKind>((bits >> 8) & 0xFF); }
  std::uint8_t width() const { return static_cast<std::uint8_t>((bits >> 16) & 0xFF); }
  std::uint8_t precision() const { return static_cast<std::uint8_t>((bits >> 16) & 0xFF); }
  std::uint8_t scale() const { return static_cast<std::uint8_t>((bits >> 24) & 0xFF); }

  bool operator==(const DtypeWord&) const = default;
};

// The word of a type text such as "int32?", "str" or "decimal(10,2)"; nothing when the text
// is not a type name (names are case-sensitive).
std::optional<DtypeWord> parse_dtype(std::string_view text);

// "int64", "float64", "bool", "str", "timestamp", "uuid", "int8", "int16", "int32",
// "float32" or "decimal(P,S)".
std::string dtype_display_name(DtypeWord word);

// The message for a type text that did not parse, declared for `column`.
std::string dtype_refusal_message(std::string_view text, std::string_view column);

}  // namespace jolvan
