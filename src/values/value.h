// The JSON value model: null, boolean, exact number, decoded string, array and object with
// ordered members; how the walker's raw pieces become values, and value equality and hash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "values/number.h"
#include "values/scan_event.h"

namespace jolvan {

// The JSON type codes, in the order values are compared, hashed and typed everywhere.
enum class JsonType : std::uint8_t {
  Null = 0,
  Boolean = 1,
  Number = 2,
  String = 3,
  Array = 4,
  Object = 5,
};

// "null", "boolean", "number", "string", "array", "object".
std::string_view json_type_name(JsonType type);

// The type of a raw atom by its first byte alone: `n` null, `t` and `f` boolean, anything else
// number. (read_atom below decides the value itself, which for other bytes is null.)
JsonType atom_type(std::string_view atom);

struct Member;

struct Value {
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;  // document order, duplicate keys kept

  // The alternatives are in JsonType order, so content.index() is the type code.
  std::variant<std::monostate, bool, Number, std::string, Array, Object> content;

  // Defined below Member: building a Value may destroy one, which needs Member complete.
  static Value null();
  static Value boolean(bool b);
  static Value number(Number n);
  static Value string(std::string text);
  static Value array(Array elements);
  static Value object(Object members);

  JsonType type() const { return static_cast<JsonType>(content.index()); }
  bool is_null() const { return type() == JsonType::Null; }

  // Each accessor requires the matching type.
  bool as_boolean() const { return std::get<bool>(content); }
  const Number& as_number() const { return std::get<Number>(content); }
  const std::string& as_string() const { return std::get<std::string>(content); }
  const Array& as_array() const { return std::get<Array>(content); }
  const Object& as_object() const { return std::get<Object>(content); }
  Array& as_array() { return std::get<Array>(content); }
  Object& as_object() { return std::get<Object>(content); }
};

struct Member {
  std::string key;  // decoded UTF-8
  Value value;
};

inline Value Value::null() { return {}; }
inline Value Value::boolean(bool b) { return {b}; }
inline Value Value::number(Number n) { return {std::move(n)}; }
inline Value Value::string(std::string text) { return {std::move(text)}; }
inline Value Value::array(Array elements) { return {std::move(elements)}; }
inline Value Value::object(Object members) { return {std::move(members)}; }

// Values of different types are never equal. Numbers compare by exact decimal value, strings
// by their decoded bytes, arrays element by element, objects as multisets of members: the same
// member count, and every member paired with a distinct equal member (same key, equal value)
// of the other object, whatever the order.
bool operator==(const Value& a, const Value& b);

// The same key bytes and equal values.
bool operator==(const Member& a, const Member& b);

// Agrees with ==: the type, then the number's exact value, the string's bytes, the elements in
// order, or the sum of the members' hashes (so member order does not change it).
std::size_t hash_value(const Value& value);

// The hash of a scalar value from its parts: `type` with, for a boolean, `boolean`, for a
// number, `number`, for a string, its decoded `text`. hash_value() uses it for every scalar, and
// so do lookups by a borrowed scalar (value_lookup.h), which must agree with it.
std::size_t hash_scalar(JsonType type, bool boolean, const Number* number, std::string_view text);

template <typename H>
H AbslHashValue(H state, const Value& value) {
  return H::combine(std::move(state), hash_value(value));
}

// The value of a raw atom (trailing whitespace already removed), by its first byte only:
// `t` true, `f` false, `-` or a digit a number (classify_number), anything else, and the empty
// text, null. So `tru` reads as true and `nullx` as null.
Value read_atom(std::string_view atom);

// The text of a string's raw bytes between the quotes: escapes decoded (a `\u` surrogate pair
// combined; a lone surrogate or malformed `\u` becomes U+FFFD; an unknown escape `\x` is
// dropped with its backslash), then every invalid UTF-8 sequence replaced by U+FFFD. Never fails.
std::string decode_string(std::string_view raw);

// The same, written into `out` (its previous content is replaced, its memory reused).
void decode_string_into(std::string_view raw, std::string& out);

// A matched value may hold at most this many nested containers, counting itself.
inline constexpr std::uint64_t kMaxMatchedNesting = 1000;

// A captured container held more than kMaxMatchedNesting nested containers, counting itself.
struct NestingTooDeep {
  bool operator==(const NestingTooDeep&) const = default;
};

// Builds the value of a recording capture from its events. The container of the first event
// is at depth 0; an open at depth kMaxMatchedNesting (1000) or more fails the whole build, so
// 1000 nested containers build and 1001 do not. A value in an object that follows another
// value without a key of its own takes the latest key, as the walker does when it steps.
std::expected<Value, NestingTooDeep> build_value(const ScanEventList& events);

}  // namespace jolvan
