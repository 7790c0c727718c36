// The cells one column captured, kept compactly while they are all integers or all strings
// (the common case) and as JSON values from the first cell that is neither of the same kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "values/value.h"

namespace jolvan {

class CellList {
 public:
  enum class Form : std::uint8_t { Empty, Integers, Strings, Values };

  Form form() const { return form_; }
  // Inline: every completed row asks it of every column.
  std::size_t size() const {
    switch (form_) {
      case Form::Empty: return 0;
      case Form::Integers: return integers_.size();
      case Form::Strings: return string_ends_.size();
      case Form::Values: return values_.size();
    }
    return 0;
  }

  void push_integer(std::int64_t value);
  // A string's raw bytes between the quotes; decoded here.
  void push_string(std::string_view raw);
  void push_value(Value value);

  // Integers: cell i. Strings: the decoded text of cell i.
  std::int64_t integer_at(std::size_t i) const { return integers_[i]; }
  std::string_view string_at(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : string_ends_[i - 1];
    return std::string_view(text_).substr(begin, string_ends_[i] - begin);
  }

  // Strings: where the decoded text of cell i ends in text(), and every cell's text, in order.
  std::size_t string_end(std::size_t i) const { return string_ends_[i]; }
  std::string_view text() const { return text_; }

  // Every cell as a JSON value, in order; the list is left empty.
  std::vector<Value> take_values();

  // Keeps only the cells from index `first` on (renumbered from 0), giving back the memory of
  // the others.
  void keep_from(std::size_t first);

  // Moves the cells from index `first` on into a list of their own (renumbered from 0), in the
  // same form; this list keeps the cells before `first`.
  CellList split_off(std::size_t first);

  // Appends every cell of `later` (left empty), in the form pushing them one by one would
  // have left: compact while both lists are of one compact form, values otherwise.
  void append(CellList&& later);

 private:
  // Turns the compact cells into values, so that a cell of another kind can follow.
  void fall_back_to_values();

  Form form_ = Form::Empty;
  std::vector<std::int64_t> integers_;
  std::string text_;                       // every string cell, decoded, concatenated
  std::vector<std::size_t> string_ends_;   // where each string cell ends in text_
  std::vector<Value> values_;
  std::string scratch_;                    // decoding space
};

}  // namespace jolvan
