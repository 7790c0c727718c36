/*
 * Stores queued values as small entries that point either into one shared byte buffer or into a
 * list of built values, and turns them back into Values on demand. An entry's position holds only
 * within its own queue, so joining two queues pushes the values anew.
 */
#include "accumulate/value_queue.h"

#include <utility>

namespace jolvan {

Value to_value(const QueuedValue& queued) {
  switch (queued.form) {
    case QueuedForm::String: return Value::string(decode_string(queued.raw));
    case QueuedForm::Atom: return read_atom(queued.raw);
    case QueuedForm::Built: break;
  }
  return queued.built;
}

// In the last line `queued` is an lvalue, so the call goes to the const overload and does not
// recurse.
Value to_value(QueuedValue&& queued) {
  if (queued.form == QueuedForm::Built) return std::move(queued.built);
  return to_value(queued);
}

void ValueQueue::push(QueuedValue&& value) {
  if (value.form == QueuedForm::Built) {
    push(std::move(value.built));
  } else {
    push_raw(value.form, value.raw);
  }
}

void ValueQueue::push(Value value) {
  // The index is read before the value is stored, so it names the slot filled next.
  entries_.push_back({QueuedForm::Built, 0, built_.size()});
  built_.push_back(std::move(value));
}

void ValueQueue::push_raw(QueuedForm form, std::string_view raw) {
  entries_.push_back({form, static_cast<std::uint32_t>(raw.size()), bytes_.size()});
  bytes_.append(raw);
}

void ValueQueue::clear() {
  entries_.clear();
  bytes_.clear();
  built_.clear();
}

void ValueQueue::append(ValueQueue&& later) {
  if (empty()) {
    *this = std::move(later);
    later.clear();
    return;
  }
  // Pushing gives raw text a new offset: behind 5 bytes already here, text at offset 0 in `later`
  // lands at 5.
  for (std::size_t i = 0; i < later.size(); ++i) push(later.take(i));
  later.clear();
}

QueuedValue ValueQueue::take(std::size_t i) {
  const Entry& entry = entries_[i];
  if (entry.form == QueuedForm::Built) return {entry.form, {}, std::move(built_[entry.at])};
  return {entry.form, std::string_view(bytes_).substr(entry.at, entry.length), {}};
}

}  // namespace jolvan
