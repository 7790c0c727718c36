// The values a stream accumulator queues for delivery, in order: a scalar as its raw text in
// one shared byte buffer (no Value, and no allocation once the buffer has grown), a matched
// container as its built Value. Readers build the values, or convert a scalar's raw text
// themselves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "values/value.h"

namespace jolvan {

enum class QueuedForm : std::uint8_t {
  Built,   // a Value
  String,  // a string's raw bytes between the quotes, escapes not decoded
  Atom,    // an atom's text: a number, `true`, `false`, `null` (or a malformed atom)
};

// One value taken from a queue: the raw text of a scalar, valid until its queue is next
// changed, or the built Value.
struct QueuedValue {
  QueuedForm form = QueuedForm::Built;
  std::string_view raw;
  Value built;
};

// The Value a queued value stands for: a string decoded, an atom read (read_atom).
Value to_value(const QueuedValue& queued);
Value to_value(QueuedValue&& queued);

class ValueQueue {
 public:
  void push(Value value);
  // `raw`: the bytes between a string's quotes.
  void push_string(std::string_view raw) { push_raw(QueuedForm::String, raw); }
  // `atom`: an atom's text, trailing whitespace removed.
  void push_atom(std::string_view atom) { push_raw(QueuedForm::Atom, atom); }
  // A value taken from another queue; raw text is copied.
  void push(QueuedValue&& value);

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // Forgets every value but keeps the memory for the next ones.
  void clear();

  // Value i; a built one is moved out, so each is taken once.
  QueuedValue take(std::size_t i);

  // Moves every value of `later` to the end of this queue, in order; `later` ends up empty.
  void append(ValueQueue&& later);

  // Keeps, in order, only the values for which `keep(const QueuedValue&)` is true.
  template <typename Keep>
  void keep_if(Keep keep) {
    ValueQueue kept;
    for (std::size_t i = 0; i < size(); ++i) {
      QueuedValue value = take(i);
      if (keep(value)) kept.push(std::move(value));
    }
    *this = std::move(kept);
  }

 private:
  struct Entry {
    QueuedForm form;
    std::uint32_t length;  // raw text: tokens never exceed 64 MiB
    std::size_t at;        // raw text: offset in bytes_; built: index in built_
  };

  void push_raw(QueuedForm form, std::string_view raw);

  std::vector<Entry> entries_;
  std::string bytes_;
  std::vector<Value> built_;
};

}  // namespace jolvan
