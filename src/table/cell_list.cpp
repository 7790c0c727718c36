/*
 * Keeps cells in the layout named by form_: integers, strings joined in one buffer and cut by
 * their end positions, or JSON values. The first cell pushed picks the layout, and one of another
 * kind converts what is already there to values. Code that cuts or joins string cells has to
 * change text_ and string_ends_ together, as string_at derives each cell from two neighbouring
 * ends.
 */
#include "table/cell_list.h"

#include <cstring>
#include <iterator>
#include <utility>

#include "text/byte_lanes.h"
#include "text/utf8_repair.h"

namespace jolvan {
namespace {

// Whether `raw` holds only ASCII bytes and no backslash, so that its decoded text is the
// bytes themselves; looked at a word at a time, as most strings are like that.
bool is_plain_ascii(std::string_view raw) {
  // A byte outside ASCII has its high bit set, so one flagged byte of either sort is enough to
  // refuse the fast path.
  return !any_lane(raw, [](std::uint64_t word) {
    return (word & kLaneHighBits) | lanes_equal(word, '\\');
  });
}

}  // namespace

void CellList::push_integer(std::int64_t value) {
  if (form_ == Form::Empty) form_ = Form::Integers;
  if (form_ == Form::Integers) {
    integers_.push_back(value);
    return;
  }
  push_value(Value::number(Number::from_integer(value)));
}

void CellList::push_string(std::string_view raw) {
  if (form_ == Form::Empty) form_ = Form::Strings;
  if (form_ == Form::Strings) {
    if (is_plain_ascii(raw)) {
      text_.append(raw);
    } else if (std::memchr(raw.data(), '\\', raw.size()) == nullptr) {
      // Without an escape, validated straight into the text, as decoding would.
      utf8::append_repaired(raw, text_);
    } else {
      // Decoded apart from text_, which already holds the earlier cells.
      decode_string_into(raw, scratch_);
      text_ += scratch_;
    }
    // Recorded for an empty string as well: "ab", "" and "c" give ends 2, 2 and 3, and the equal
    // neighbours are the empty cell.
    string_ends_.push_back(text_.size());
    return;
  }
  decode_string_into(raw, scratch_);
  push_value(Value::string(scratch_));
}

void CellList::push_value(Value value) {
  if (form_ != Form::Values) fall_back_to_values();
  values_.push_back(std::move(value));
}

void CellList::fall_back_to_values() {
  // take_values resets the whole list, form_ included, so the form is set only afterwards.
  values_ = take_values();
  form_ = Form::Values;
}

std::vector<Value> CellList::take_values() {
  std::vector<Value> values;
  switch (form_) {
    case Form::Empty: break;
    case Form::Integers:
      values.reserve(integers_.size());
      for (std::int64_t integer : integers_) values.push_back(Value::number(Number::from_integer(integer)));
      break;
    case Form::Strings:
      values.reserve(string_ends_.size());
      for (std::size_t i = 0; i < string_ends_.size(); ++i) {
        values.push_back(Value::string(std::string(string_at(i))));
      }
      break;
    case Form::Values: values = std::move(values_); break;
  }
  *this = CellList();
  return values;
}

// first may equal the size, which drops every cell but keeps the form; it must not exceed it.
void CellList::keep_from(std::size_t first) {
  switch (form_) {
    case Form::Empty: return;
    case Form::Integers:
      integers_.erase(integers_.begin(), integers_.begin() + static_cast<std::ptrdiff_t>(first));
      integers_.shrink_to_fit();
      return;
    case Form::Strings: {
      // For "ab", "c", "def" the ends are 2, 3, 6. Keeping from cell 2 cuts 3 bytes, leaving "def"
      // with its end moved from 6 to 3.
      const std::size_t cut = first == 0 ? 0 : string_ends_[first - 1];
      text_.erase(0, cut);
      string_ends_.erase(string_ends_.begin(), string_ends_.begin() + static_cast<std::ptrdiff_t>(first));
      for (std::size_t& end : string_ends_) end -= cut;
      text_.shrink_to_fit();
      string_ends_.shrink_to_fit();
      return;
    }
    case Form::Values:
      values_.erase(values_.begin(), values_.begin() + static_cast<std::ptrdiff_t>(first));
      values_.shrink_to_fit();
      return;
  }
}

CellList CellList::split_off(std::size_t first) {
  CellList tail;
  tail.form_ = form_;
  switch (form_) {
    case Form::Empty: break;
    case Form::Integers:
      tail.integers_.assign(integers_.begin() + static_cast<std::ptrdiff_t>(first), integers_.end());
      integers_.resize(first);
      break;
    case Form::Strings: {
      const std::size_t cut = first == 0 ? 0 : string_ends_[first - 1];
      tail.text_.assign(text_, cut);
      // The tail's ends are copied before the resize below discards them. Splitting "ab", "c",
      // "def" at 1 gives a tail text of "cdef" with ends 1 and 4.
      for (std::size_t i = first; i < string_ends_.size(); ++i) {
        tail.string_ends_.push_back(string_ends_[i] - cut);
      }
      text_.resize(cut);
      string_ends_.resize(first);
      break;
    }
    case Form::Values:
      tail.values_.assign(std::make_move_iterator(values_.begin() + static_cast<std::ptrdiff_t>(first)),
                          std::make_move_iterator(values_.end()));
      values_.resize(first);
      break;
  }
  // A tail without cells goes back to Empty, so its next push may pick either compact form.
  if (tail.size() == 0) tail.form_ = Form::Empty;
  return tail;
}

void CellList::append(CellList&& later) {
  // Without this return, an empty list would count as a different form below and turn compact
  // cells into values.
  if (later.form_ == Form::Empty) return;
  if (form_ == Form::Empty) {
    *this = std::move(later);
    // Moving copies the form without clearing it in the source, so later is reset to match its
    // emptied storage.
    later = CellList();
    return;
  }
  if (form_ == later.form_ && form_ == Form::Integers) {
    integers_.insert(integers_.end(), later.integers_.begin(), later.integers_.end());
  } else if (form_ == later.form_ && form_ == Form::Strings) {
    // Taken before the text grows, as the later ends count from their own start: with a base of 3,
    // ends 1 and 4 become 4 and 7.
    const std::size_t base = text_.size();
    text_ += later.text_;
    for (const std::size_t end : later.string_ends_) string_ends_.push_back(base + end);
  } else {
    // Reached when the forms differ or both are Values; this list converts first so that its cells
    // stay ahead of the later ones.
    if (form_ != Form::Values) fall_back_to_values();
    std::vector<Value> values = later.take_values();
    values_.insert(values_.end(), std::make_move_iterator(values.begin()),
                   std::make_move_iterator(values.end()));
  }
  later = CellList();
}

}  // namespace jolvan
