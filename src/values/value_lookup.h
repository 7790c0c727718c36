// Looking values up in hash sets and maps by a matched scalar's raw text: a borrowed key that
// hashes and compares exactly like the Value it stands for, and the transparent hash and
// equality that let absl tables take such keys, so a Value is built only for a new key.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "values/number.h"
#include "values/value.h"

namespace jolvan {

// A scalar value without a Value of its own. It borrows its text or number, so it lives no
// longer than the raw text and the scratch space it was read from.
struct ScalarKey {
  JsonType type = JsonType::Null;
  bool boolean = false;            // Boolean
  const Number* number = nullptr;  // Number
  std::string_view text;           // String: the decoded text
};

// A string from its raw bytes between the quotes. Without escapes and with valid UTF-8 the key
// borrows `raw` itself (which is then its decoded text); otherwise the text is decoded into
// `scratch`, whose memory is reused from call to call.
ScalarKey string_key(std::string_view raw, std::string& scratch);

// An atom, read as read_atom() reads it (`t` true, `f` false, `-` or a digit a number, anything
// else null); a number is classified into `scratch`, whose text memory is reused.
ScalarKey atom_key(std::string_view atom, Number& scratch);

// The Value the key stands for.
Value to_value(const ScalarKey& key);

// Agrees with hash_value(const Value&) for the Value the key stands for.
std::size_t hash_value(const ScalarKey& key);

// Whether `value` equals the Value the key stands for.
bool operator==(const ScalarKey& key, const Value& value);

// The hash of Values and of ScalarKeys, for absl sets and maps keyed by Value. A Value hashes
// exactly as absl::Hash<Value> hashes it, so tables iterate as they would with the default.
struct ValueHash {
  using is_transparent = void;
  std::size_t operator()(const Value& value) const;
  std::size_t operator()(const ScalarKey& key) const;
};

struct ValueEq {
  using is_transparent = void;
  bool operator()(const Value& a, const Value& b) const { return a == b; }
  bool operator()(const Value& a, const ScalarKey& b) const { return b == a; }
  bool operator()(const ScalarKey& a, const Value& b) const { return a == b; }
};

}  // namespace jolvan
