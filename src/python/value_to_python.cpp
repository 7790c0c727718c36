#include "python/value_to_python.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "text/utf8_repair.h"

#include "python/py_ref.h"

namespace jolvan::python {
namespace {

PyObject* text_to_str(std::string_view text) {
  // Decoded strings are valid UTF-8 already; number texts may hold stray bytes, which Decimal
  // then rejects like any other malformed literal.
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

// decimal.Decimal, imported on first use and kept for the life of the process.
PyObject* decimal_class() {
  static PyObject* cached = nullptr;
  if (cached != nullptr) return cached;
  PyRef module(PyImport_ImportModule("decimal"));
  if (!module) return nullptr;
  PyRef decimal(PyObject_GetAttrString(module.get(), "Decimal"));
  if (!decimal) return nullptr;
  // The import may have let another thread run and fill the cache first.
  if (cached == nullptr) cached = decimal.release();  // kept for the life of the process
  return cached;
}

PyObject* decimal_from_text(const std::string& text) {
  PyObject* decimal = decimal_class();
  if (decimal == nullptr) return nullptr;
  PyRef argument(text_to_str(text));
  if (!argument) return nullptr;
  return PyObject_CallFunctionObjArgs(decimal, argument.get(), nullptr);
}

// The magnitude of `digits` when it is a run of decimal digits that fits in 128 bits.
bool parse_u128(std::string_view digits, unsigned __int128& magnitude) {
  magnitude = 0;
  if (digits.empty()) return false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<unsigned>(c - '0');
    if (__builtin_mul_overflow(magnitude, 10, &magnitude)) return false;
    if (__builtin_add_overflow(magnitude, digit, &magnitude)) return false;
  }
  return true;
}

// (high << 64) | low, built from two 64-bit halves.
PyObject* int_from_u128(unsigned __int128 magnitude) {
  PyRef high(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(magnitude >> 64)));
  PyRef low(PyLong_FromUnsignedLongLong(static_cast<std::uint64_t>(magnitude)));
  PyRef shift(PyLong_FromLong(64));
  if (!high || !low || !shift) return nullptr;
  PyRef shifted(PyNumber_Lshift(high.get(), shift.get()));
  if (!shifted) return nullptr;
  return PyNumber_Or(shifted.get(), low.get());
}

// A big integer's text is an optional `-` and digits: up to 128 bits of magnitude are built
// from two machine words, anything else is handed to int's own parser.
PyObject* int_from_big_integer(const std::string& text) {
  const bool negative = !text.empty() && text.front() == '-';
  unsigned __int128 magnitude = 0;
  if (!parse_u128(std::string_view(text).substr(negative ? 1 : 0), magnitude)) {
    return PyLong_FromString(text.c_str(), nullptr, 10);
  }
  PyRef positive(int_from_u128(magnitude));
  if (!positive || !negative) return positive.release();
  return PyNumber_Negative(positive.get());
}

PyObject* number_to_python(const Number& number, bool use_float) {
  switch (number.kind) {
    case Number::Kind::Integer:
      return PyLong_FromLongLong(number.integer);
    case Number::Kind::BigInteger:
      return int_from_big_integer(number.text);
    case Number::Kind::DecimalText:
      if (use_float) return PyFloat_FromDouble(text_to_double(number.text));
      return decimal_from_text(number.text);
  }
  return PyLong_FromLongLong(number.integer);
}

PyObject* array_to_python(const Value::Array& elements, bool use_float) {
  return list_of(elements, [&](const Value& element) {
           return value_to_python(element, use_float);
         }).release();
}

// Members are inserted in document order, so a repeated key keeps its first position and
// takes the last value.
PyObject* object_to_python(const Value::Object& members, bool use_float) {
  PyRef dict(PyDict_New());
  if (!dict) return nullptr;
  for (const Member& member : members) {
    PyRef key(text_to_str(member.key));
    if (!key) return nullptr;
    PyRef item(value_to_python(member.value, use_float));
    if (!item) return nullptr;
    if (PyDict_SetItem(dict.get(), key.get(), item.get()) < 0) return nullptr;
  }
  return dict.release();
}

}  // namespace

PyObject* value_to_python(const Value& value, bool use_float) {
  switch (value.type()) {
    case JsonType::Null:
      return Py_NewRef(Py_None);
    case JsonType::Boolean:
      return PyBool_FromLong(value.as_boolean() ? 1 : 0);
    case JsonType::Number:
      return number_to_python(value.as_number(), use_float);
    case JsonType::String:
      return text_to_str(value.as_string());
    case JsonType::Array:
      return array_to_python(value.as_array(), use_float);
    case JsonType::Object:
      return object_to_python(value.as_object(), use_float);
  }
  return Py_NewRef(Py_None);
}

PyObject* queued_value_to_python(const QueuedValue& queued, bool use_float) {
  const std::string_view raw = queued.raw;
  switch (queued.form) {
    case QueuedForm::Built:
      return value_to_python(queued.built, use_float);
    case QueuedForm::String:
      if (std::memchr(raw.data(), '\\', raw.size()) == nullptr &&
          utf8::end_of_valid(raw, 0) == raw.size()) {
        return text_to_str(raw);  // the raw bytes are the decoded text
      }
      return text_to_str(decode_string(raw));
    case QueuedForm::Atom:
      if (const std::optional<SmallInteger> integer = read_small_integer(raw)) {
        constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (integer->magnitude <= kMax) {
          const auto magnitude = static_cast<std::int64_t>(integer->magnitude);
          return PyLong_FromLongLong(integer->negative ? -magnitude : magnitude);
        }
      }
      return value_to_python(read_atom(raw), use_float);
  }
  return value_to_python(queued.built, use_float);
}

PyObject* decimal_of_text(const std::string& text) { return decimal_from_text(text); }

}  // namespace jolvan::python
