/*
 * Turns captured raw text into Values, and compares and hashes them. build_value replays the event
 * list over a stack of open containers: strings and keys go through decode_string_into, atoms
 * through read_atom, and attach hands each finished value to the innermost open container or, when
 * none is open, makes it the result. Equality and hashing form a pair: equal values must hash
 * alike, so a change to what one ignores, such as member order, needs the same change in the
 * other.
 */
#include "values/value.h"

#include <cstring>
#include <optional>

#include <absl/hash/hash.h>

#include "text/ascii.h"
#include "text/utf8.h"
#include "text/utf8_repair.h"

namespace jolvan {
namespace {

using utf8::kReplacementCharacter;

// ---- Escapes ----

// The four hexadecimal digits at raw[at..at+4), when all four are there.
std::optional<char32_t> read_hex4(std::string_view raw, std::size_t at) {
  if (at + 4 > raw.size()) return std::nullopt;
  char32_t unit = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int digit = utf8::hex_digit_value(raw[at + k]);
    if (digit < 0) return std::nullopt;
    // Each digit shifts the earlier ones up by four bits: `0041` gives 4 * 16 + 1 = 65, the letter
    // A.
    unit = unit * 16 + static_cast<char32_t>(digit);
  }
  return unit;
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Decodes the `\u` escape at raw[at] (the backslash); returns the bytes consumed.
std::size_t decode_unicode_escape(std::string_view raw, std::size_t at, std::string& out) {
  constexpr std::size_t kEscapeLength = 6;  // \uXXXX
  const std::optional<char32_t> unit = read_hex4(raw, at + 2);
  if (!unit) {
    out.append(kReplacementCharacter);
    return std::min(kEscapeLength, raw.size() - at);
  }
  if (is_high_surrogate(*unit)) {
    const std::size_t next = at + kEscapeLength;
    // substr throws when its start lies beyond the end; `next` is at most raw.size() here because
    // read_hex4 found all four digits.
    if (raw.substr(next, 2) == "\\u") {
      const std::optional<char32_t> low = read_hex4(raw, next + 2);
      if (low && is_low_surrogate(*low)) {
        utf8::append(out, 0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00));
        return 2 * kEscapeLength;
      }
    }
    out.append(kReplacementCharacter);
    return kEscapeLength;
  }
  if (is_low_surrogate(*unit)) {
    out.append(kReplacementCharacter);
    return kEscapeLength;
  }
  utf8::append(out, *unit);
  return kEscapeLength;
}

// Decodes the escape whose backslash is at raw[at]; returns the bytes consumed. Unknown
// escapes and a final lone backslash are dropped.
std::size_t decode_escape(std::string_view raw, std::size_t at, std::string& out) {
  if (at + 1 >= raw.size()) return 1;
  switch (raw[at + 1]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': return decode_unicode_escape(raw, at, out);
    default: break;
  }
  return 2;
}

// Copies the runs between backslashes whole and resumes after the bytes decode_escape reports,
// which is at least one, so the loop advances. It appends to `out` without clearing it.
void append_unescaped(std::string_view raw, std::string& out) {
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t backslash = raw.find('\\', at);
    if (backslash == std::string_view::npos) {
      out.append(raw.substr(at));
      break;
    }
    out.append(raw.substr(at, backslash - at));
    at = backslash + decode_escape(raw, backslash, out);
  }
}

// ---- Equality ----

// Same members in the same order, or else every member of `a` paired greedily with the first
// equal, still unpaired member of `b`. Member equality is an equivalence, so greedy pairing
// finds a pairing whenever one exists.
bool equal_objects(const Value::Object& a, const Value::Object& b) {
  // With equal counts, pairing every member of `a` with a distinct member of `b` leaves none of
  // `b` over, so one direction is enough.
  if (a.size() != b.size()) return false;
  if (a == b) return true;
  std::vector<bool> paired(b.size(), false);
  for (const Member& member : a) {
    bool found = false;
    for (std::size_t j = 0; j < b.size() && !found; ++j) {
      // The `paired` flags make duplicates count: with a:1, a:1 against a:1, a:2, the second a:1
      // finds its only match taken and the objects differ.
      if (!paired[j] && member == b[j]) {
        paired[j] = true;
        found = true;
      }
    }
    if (!found) return false;
  }
  return true;
}

// ---- Building ----

// A container being built, with the latest key read inside it (objects only).
struct OpenContainer {
  Value value;
  std::string key;
};

// The back of `open` is taken as the parent, so a container that has just closed must be popped
// before it is passed here.
void attach(Value child, std::vector<OpenContainer>& open, std::optional<Value>& result) {
  if (open.empty()) {
    result = std::move(child);
    return;
  }
  OpenContainer& parent = open.back();
  if (parent.value.type() == JsonType::Array) {
    parent.value.as_array().push_back(std::move(child));
  } else {
    // The key is copied, not moved, because a later value without its own key uses it again.
    parent.value.as_object().push_back(Member{parent.key, std::move(child)});
  }
}

}  // namespace

std::string_view json_type_name(JsonType type) {
  switch (type) {
    case JsonType::Null: return "null";
    case JsonType::Boolean: return "boolean";
    case JsonType::Number: return "number";
    case JsonType::String: return "string";
    case JsonType::Array: return "array";
    case JsonType::Object: return "object";
  }
  return "null";
}

JsonType atom_type(std::string_view atom) {
  if (atom.empty()) return JsonType::Number;
  switch (atom.front()) {
    case 'n': return JsonType::Null;
    case 't':
    case 'f': return JsonType::Boolean;
    default: return JsonType::Number;
  }
}

Value read_atom(std::string_view atom) {
  if (atom.empty()) return Value::null();
  const char first = atom.front();
  if (first == 't') return Value::boolean(true);
  if (first == 'f') return Value::boolean(false);
  // classify_number accepts malformed text such as `1.2.3` as decimal text, so this branch needs
  // no error path.
  if (first == '-' || is_ascii_digit(first)) return Value::number(classify_number(atom));
  return Value::null();
}

void decode_string_into(std::string_view raw, std::string& out) {
  // `raw` must not view the memory of `out`, which is emptied before `raw` is read.
  out.clear();
  if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) {
    // No escapes: validate and copy in one pass.
    out.reserve(raw.size());
    utf8::append_repaired(raw, out);
    return;
  }
  out.reserve(raw.size());
  append_unescaped(raw, out);
  // Escapes only ever produce well-formed UTF-8, but the raw bytes around them may not be.
  if (utf8::end_of_valid(out, 0) != out.size()) {
    std::string repaired;
    // A stray byte grows from one byte to the three of U+FFFD, hence some spare room; the string
    // can still grow beyond it.
    repaired.reserve(out.size() + 8);
    utf8::append_repaired(out, repaired);
    out.swap(repaired);
  }
}

std::string decode_string(std::string_view raw) {
  std::string text;
  decode_string_into(raw, text);
  return text;
}

std::expected<Value, NestingTooDeep> build_value(const ScanEventList& events) {
  std::vector<OpenContainer> open;
  std::optional<Value> result;
  for (const ScanEvent& event : events.events()) {
    if (result) break;  // the captured value is complete; nothing can follow it
    switch (event.kind) {
      case ScanEvent::Kind::ContainerOpen:
        // open.size() is the depth the new container would get, so the check comes before the
        // push: with 999 open one more fits, with 1000 the build fails.
        if (open.size() >= kMaxMatchedNesting) return std::unexpected(NestingTooDeep{});
        open.push_back({event.container == ContainerKind::Object ? Value::object({})
                                                                 : Value::array({}),
                        {}});
        break;
      case ScanEvent::Kind::ContainerClose:
        // A close with nothing open is ignored; back() on an empty vector would be undefined.
        if (open.empty()) break;
        {
          // The value is moved out before pop_back destroys its slot, and the pop comes before
          // attach so that the parent is at the back.
          Value closed = std::move(open.back().value);
          open.pop_back();
          attach(std::move(closed), open, result);
        }
        break;
      case ScanEvent::Kind::Key:
        // A key outside an object has no member to name and is dropped.
        if (!open.empty() && open.back().value.type() == JsonType::Object) {
          decode_string_into(events.text(event), open.back().key);
        }
        break;
      case ScanEvent::Kind::String:
        attach(Value::string(decode_string(events.text(event))), open, result);
        break;
      case ScanEvent::Kind::Atom:
        attach(read_atom(events.text(event)), open, result);
        break;
    }
  }
  // A list cut short inside containers closes them where it stops.
  while (!result && !open.empty()) {
    // Innermost first: after an array open and an object open, the object goes into the array,
    // then the array becomes the result.
    Value closed = std::move(open.back().value);
    open.pop_back();
    attach(std::move(closed), open, result);
  }
  // Null remains when no event yielded a value, as with an empty list or one holding only keys and
  // closes.
  return result ? std::move(*result) : Value::null();
}

bool operator==(const Member& a, const Member& b) { return a.key == b.key && a.value == b.value; }

bool operator==(const Value& a, const Value& b) {
  // Matching types are what let the accessors below read both sides; std::get throws on the wrong
  // alternative.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonType::Null: return true;
    case JsonType::Boolean: return a.as_boolean() == b.as_boolean();
    case JsonType::Number: return a.as_number() == b.as_number();
    case JsonType::String: return a.as_string() == b.as_string();
    case JsonType::Array: return a.as_array() == b.as_array();
    case JsonType::Object: return equal_objects(a.as_object(), b.as_object());
  }
  return false;
}

// `number` is dereferenced for JsonType::Number alone and must not be null then; the other types
// ignore it. absl::HashOf may give different results in another run of the program, so these
// hashes are not for storing.
std::size_t hash_scalar(JsonType type, bool boolean, const Number* number,
                        std::string_view text) {
  const auto tag = static_cast<std::uint8_t>(type);
  switch (type) {
    case JsonType::Boolean: return absl::HashOf(tag, boolean);
    case JsonType::Number: return absl::HashOf(tag, hash_value(*number));
    case JsonType::String: return absl::HashOf(tag, text);
    default: return absl::HashOf(tag);
  }
}

std::size_t hash_value(const Value& value) {
  const auto tag = static_cast<std::uint8_t>(value.type());
  switch (value.type()) {
    case JsonType::Null: return hash_scalar(JsonType::Null, false, nullptr, {});
    case JsonType::Boolean: return hash_scalar(JsonType::Boolean, value.as_boolean(), nullptr, {});
    case JsonType::Number: return hash_scalar(JsonType::Number, false, &value.as_number(), {});
    case JsonType::String: return hash_scalar(JsonType::String, false, nullptr, value.as_string());
    case JsonType::Array: {
      std::size_t hash = absl::HashOf(tag, value.as_array().size());
      // Folding each element into the running hash makes order matter, as array equality does.
      for (const Value& element : value.as_array()) hash = absl::HashOf(hash, hash_value(element));
      return hash;
    }
    case JsonType::Object: {
      // A sum does not depend on member order, as object equality does not.
      std::size_t sum = 0;
      for (const Member& member : value.as_object()) {
        // Adding keeps duplicates in the result, where an xor would cancel two equal members. The
        // sum may wrap, which is well defined for the unsigned size_t.
        sum += absl::HashOf(std::string_view(member.key), hash_value(member.value));
      }
      return absl::HashOf(tag, value.as_object().size(), sum);
    }
  }
  return 0;
}

}  // namespace jolvan
