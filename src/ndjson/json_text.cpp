/*
 * Appends JSON text to the end of a caller's string, so nested values build up in one buffer
 * without temporaries. append_json_value calls itself for array elements and member values, so its
 * stack use grows with nesting depth. String values and member keys both go through
 * append_json_string, which looks up each byte in a table built at compile time.
 */
#include "ndjson/json_text.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace jolvan {
namespace {

// For each byte: 0 when it is copied as it is, else the letter of its short escape, or 'u'.
constexpr std::array<char, 256> kEscapes = [] {
  std::array<char, 256> table{};
  // Must run before the short escapes below, which overwrite five of these entries.
  for (int byte = 0; byte < 0x20; ++byte) table[byte] = 'u';
  table['\b'] = 'b';
  table['\t'] = 't';
  table['\n'] = 'n';
  table['\f'] = 'f';
  table['\r'] = 'r';
  table['"'] = '"';
  table['\\'] = '\\';
  return table;
}();

void append_integer(std::string& out, std::int64_t value) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, result.ptr);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Start of the bytes not yet appended: unescaped runs are copied whole, not byte by byte.
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, a byte such as 0xC3 would be a negative index without the cast.
    const char escape = kEscapes[static_cast<unsigned char>(text[i])];
    if (escape == 0) continue;
    out.append(text.data() + copied, i - copied);
    copied = i + 1;
    if (escape == 'u') {
      const auto byte = static_cast<unsigned char>(text[i]);
      const char unicode[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      out.append(unicode, sizeof unicode);
    } else {
      out += '\\';
      out += escape;
    }
  }
  out.append(text.data() + copied, text.size() - copied);
  out += '"';
}

void append_json_value(std::string& out, const Value& value) {
  switch (value.type()) {
    case JsonType::Null:
      out += "null";
      return;
    case JsonType::Boolean:
      out += value.as_boolean() ? "true" : "false";
      return;
    case JsonType::Number: {
      const Number& number = value.as_number();
      if (number.kind == Number::Kind::Integer) {
        append_integer(out, number.integer);
      } else {
        out += number.text;
      }
      return;
    }
    case JsonType::String:
      append_json_string(out, value.as_string());
      return;
    case JsonType::Array: {
      out += '[';
      bool first = true;
      for (const Value& element : value.as_array()) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, element);
      }
      out += ']';
      return;
    }
    case JsonType::Object: {
      out += '{';
      bool first = true;
      for (const Member& member : value.as_object()) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, member.key);
        out += ':';
        append_json_value(out, member.value);
      }
      out += '}';
      return;
    }
  }
}

}  // namespace jolvan
