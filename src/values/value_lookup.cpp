/*
 * Turns matched raw text into keys that borrow their data, and hashes those keys just as it hashes
 * built Values, so a table of Values can be probed before a Value exists. string_key() and
 * atom_key() fill a ScalarKey from the text and the caller's scratch, both ValueHash overloads end
 * in mixed(), and to_value() builds the Value from a key. The scratch must stay unchanged for as
 * long as a key made from it is in use.
 */
#include "values/value_lookup.h"

#include <cstring>
#include <utility>

#include <absl/hash/hash.h>

#include "text/ascii.h"
#include "text/utf8_repair.h"

namespace jolvan {
namespace {

// A hash computed elsewhere, mixed by absl the way absl::Hash<Value> mixes hash_value(): its
// AbslHashValue combines that one number, as Value's does.
struct ComputedHash {
  std::size_t code;

  template <typename H>
  friend H AbslHashValue(H state, const ComputedHash& hash) {
    return H::combine(std::move(state), hash.code);
  }
};

std::size_t mixed(std::size_t code) { return absl::Hash<ComputedHash>{}(ComputedHash{code}); }

}  // namespace

ScalarKey string_key(std::string_view raw, std::string& scratch) {
  ScalarKey key;
  key.type = JsonType::String;
  const bool has_escape = std::memchr(raw.data(), '\\', raw.size()) != nullptr;
  // A text without a backslash may still hold invalid UTF-8, so both tests must pass before the
  // raw bytes can serve as the decoded text.
  if (!has_escape && utf8::end_of_valid(raw, 0) == raw.size()) {
    key.text = raw;
  } else {
    decode_string_into(raw, scratch);
    key.text = scratch;
  }
  return key;
}

ScalarKey atom_key(std::string_view atom, Number& scratch) {
  ScalarKey key;
  // front() needs a character, so an empty atom leaves early as a null key.
  if (atom.empty()) return key;
  const char first = atom.front();
  if (first == 't' || first == 'f') {
    key.type = JsonType::Boolean;
    key.boolean = first == 't';
  } else if (first == '-' || is_ascii_digit(first)) {
    classify_number_into(atom, scratch);
    key.type = JsonType::Number;
    // The key points at the scratch, so reading another number into it changes this key too.
    key.number = &scratch;
  }
  return key;
}

Value to_value(const ScalarKey& key) {
  switch (key.type) {
    case JsonType::Boolean: return Value::boolean(key.boolean);
    case JsonType::Number: return Value::number(*key.number);
    case JsonType::String: return Value::string(std::string(key.text));
    default: return Value::null();
  }
}

std::size_t hash_value(const ScalarKey& key) {
  return hash_scalar(key.type, key.boolean, key.number, key.text);
}

bool operator==(const ScalarKey& key, const Value& value) {
  // Equal types come first, so the accessors below fit the value and two nulls need no further
  // test.
  if (key.type != value.type()) return false;
  switch (key.type) {
    case JsonType::Boolean: return key.boolean == value.as_boolean();
    case JsonType::Number: return *key.number == value.as_number();
    case JsonType::String: return key.text == value.as_string();
    default: return true;
  }
}

std::size_t ValueHash::operator()(const Value& value) const { return mixed(hash_value(value)); }
std::size_t ValueHash::operator()(const ScalarKey& key) const { return mixed(hash_value(key)); }

}  // namespace jolvan
