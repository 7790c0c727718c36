#include "dfa_core/peg_state.h"

#include <algorithm>

namespace jolvan {
namespace {

bool is_utf8_continuation(char byte) {
  return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

void truncate(std::vector<QueryRule>& names, std::size_t size) {
  if (names.size() > size) names.resize(size);
}

std::vector<QueryRule> sorted_unique(std::vector<QueryRule> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace

bool PegState::literal(std::string_view text) {
  if (!input_.substr(position_).starts_with(text)) return false;
  position_ += text.size();
  return true;
}

bool PegState::any_character() {
  if (position_ == input_.size()) return false;
  // One character is one UTF-8 sequence: the lead byte and its continuation bytes.
  ++position_;
  while (position_ < input_.size() && is_utf8_continuation(input_[position_])) ++position_;
  return true;
}

bool PegState::character_in_range(char low, char high) {
  if (position_ == input_.size()) return false;
  const char c = input_[position_];
  if (c < low || c > high) return false;
  ++position_;
  return true;
}

bool PegState::skip() {
  if (atomic_) return true;
  while (position_ < input_.size()) {
    const char c = input_[position_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++position_;
  }
  return true;
}

void PegState::abort(std::size_t position, std::string message) {
  aborted_ = true;
  abort_position_ = position;
  abort_message_ = std::move(message);
}

ParseNode PegState::take_root() { return std::move(frames_.front().front()); }

GrammarFailure PegState::failure() const {
  if (aborted_) return GrammarFailure{abort_position_, {}, {}, abort_message_};
  return GrammarFailure{attempt_position_, sorted_unique(expected_), sorted_unique(unexpected_), {}};
}

std::size_t PegState::attempts_at(std::size_t position) const {
  return position == attempt_position_ ? expected_.size() + unexpected_.size() : 0;
}

// The recording rules of the error report:
// - nothing is recorded inside atomic rules;
// - only the farthest start position counts: reaching a farther one discards what was
//   recorded before, and failures before it are ignored;
// - a failing rule replaces the names its sub-rules recorded at its start position, unless
//   they recorded exactly one, which then stands for the rule.
void PegState::track(QueryRule name, std::size_t start, std::size_t expected_mark,
                     std::size_t unexpected_mark, std::size_t attempts_before) {
  if (atomic_) return;

  const std::size_t attempts_now = attempts_at(start);
  if (attempts_now > attempts_before && attempts_now - attempts_before == 1) return;

  if (start == attempt_position_) {
    truncate(expected_, expected_mark);
    truncate(unexpected_, unexpected_mark);
  }
  if (start > attempt_position_) {
    expected_.clear();
    unexpected_.clear();
    attempt_position_ = start;
  }
  if (start == attempt_position_) {
    (lookahead_ == Lookahead::Negative ? unexpected_ : expected_).push_back(name);
  }
}

}  // namespace jolvan
