// A small PEG executor for the query grammar: ordered choice, greedy repetition, implicit
// whitespace, atomic rules, parse-node recording, and the farthest-failure bookkeeping that
// syntax-error reports are built from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dfa_core/parser_rules.h"

namespace jolvan {

// One matched rule: its text (a view into the parsed input) and the rules matched inside it.
// Atomic rules have no children: their text is all the tree builder needs.
struct ParseNode {
  QueryRule rule;
  std::string_view text;
  std::vector<ParseNode> children;
};

// Why the input did not match, gathered at the farthest position where a rule failed.
struct GrammarFailure {
  std::size_t position = 0;             // byte offset into the parsed input
  std::vector<QueryRule> expected;      // rules that failed there; sorted, no duplicates
  std::vector<QueryRule> unexpected;    // rules that matched there inside a `!` test
  std::string custom_message;           // when set, the report shows this instead
};

// The state of one parse. Grammar code is written as nested calls that mirror the rules:
// every combinator returns whether it matched and, on failure, leaves the position where it
// found it. Sequences are `a() && s.skip() && b()`: `skip` is the implicit whitespace
// between elements, which atomic rules switch off.
class PegState {
 public:
  explicit PegState(std::string_view input) : input_(input) { frames_.emplace_back(); }

  std::size_t position() const { return position_; }

  // A named (non-silent) rule. Outside atomic rules and `!` tests it records a node; a
  // failure is tracked for the error report (see `track`).
  template <typename Body>
  bool rule(QueryRule name, Body&& body);

  // Runs `body` with implicit whitespace and rule tracking switched off.
  template <typename Body>
  bool atomic(Body&& body);

  // Restores the position and drops recorded nodes when `body` fails part-way.
  template <typename Body>
  bool sequence(Body&& body);

  // `A?`, `A*` and `A+`; between repetitions implicit whitespace is skipped.
  template <typename Body>
  bool optional(Body&& body);
  template <typename Body>
  bool zero_or_more(Body&& body);
  template <typename Body>
  bool one_or_more(Body&& body);

  // `!A`: matches, consuming nothing, exactly where `body` does not match.
  template <typename Body>
  bool negative_lookahead(Body&& body);

  bool literal(std::string_view text);
  bool any_character();
  bool character_in_range(char low, char high);
  bool start_of_input() const { return position_ == 0; }
  bool end_of_input() const { return position_ == input_.size(); }

  // Implicit whitespace: skips spaces, tabs, line feeds and carriage returns unless inside
  // an atomic rule. Always matches.
  bool skip();

  // Stops the parse: every rule called from now on fails, and the failure reports `message`
  // at `position` instead of the expected rules.
  void abort(std::size_t position, std::string message);

  // After a successful parse: the node of the top rule.
  ParseNode take_root();
  // After a failed parse: what went wrong, and where.
  GrammarFailure failure() const;

 private:
  enum class Lookahead { None, Negative, Positive };

  // How many names are recorded at `position` (zero unless it is the farthest position).
  std::size_t attempts_at(std::size_t position) const;
  // Records that rule `name`, started at `start`, failed (or matched inside a `!` test).
  void track(QueryRule name, std::size_t start, std::size_t expected_mark,
             std::size_t unexpected_mark, std::size_t attempts_before);

  std::string_view input_;
  std::size_t position_ = 0;
  bool atomic_ = false;
  Lookahead lookahead_ = Lookahead::None;
  bool aborted_ = false;

  // Farthest-failure bookkeeping: the position and the names recorded there.
  std::size_t attempt_position_ = 0;
  std::vector<QueryRule> expected_;
  std::vector<QueryRule> unexpected_;

  // One list of finished child nodes per rule being matched; the first holds the result.
  std::vector<std::vector<ParseNode>> frames_;

  std::size_t abort_position_ = 0;
  std::string abort_message_;
};

template <typename Body>
bool PegState::rule(QueryRule name, Body&& body) {
  if (aborted_) return false;
  const std::size_t start = position_;
  const bool at_farthest = start == attempt_position_;
  const std::size_t expected_mark = at_farthest ? expected_.size() : 0;
  const std::size_t unexpected_mark = at_farthest ? unexpected_.size() : 0;
  const std::size_t attempts_before = attempts_at(start);
  const bool records_node = lookahead_ == Lookahead::None && !atomic_;

  if (records_node) frames_.emplace_back();
  const bool matched = body();
  std::vector<ParseNode> children;
  if (records_node) {
    children = std::move(frames_.back());
    frames_.pop_back();
  }

  if (matched) {
    if (lookahead_ == Lookahead::Negative) {
      track(name, start, expected_mark, unexpected_mark, attempts_before);
    }
    if (records_node) {
      frames_.back().push_back(
          ParseNode{name, input_.substr(start, position_ - start), std::move(children)});
    }
  } else {
    if (lookahead_ != Lookahead::Negative) {
      track(name, start, expected_mark, unexpected_mark, attempts_before);
    }
    position_ = start;
  }
  return matched;
}

template <typename Body>
bool PegState::atomic(Body&& body) {
  const bool was_atomic = atomic_;
  atomic_ = true;
  const bool matched = body();
  atomic_ = was_atomic;
  return matched;
}

template <typename Body>
bool PegState::sequence(Body&& body) {
  const std::size_t start = position_;
  const std::size_t node_count = frames_.back().size();
  if (body()) return true;
  position_ = start;
  // Re-read the frame: rules inside `body` may have grown (and moved) the frame stack.
  std::vector<ParseNode>& siblings = frames_.back();
  siblings.erase(siblings.begin() + static_cast<std::ptrdiff_t>(node_count), siblings.end());
  return false;
}

template <typename Body>
bool PegState::optional(Body&& body) {
  sequence(body);
  return true;
}

template <typename Body>
bool PegState::zero_or_more(Body&& body) {
  return optional([&] { return one_or_more(body); });
}

template <typename Body>
bool PegState::one_or_more(Body&& body) {
  return sequence([&] {
    if (!body()) return false;
    while (sequence([&] { return skip() && body(); })) {
    }
    return true;
  });
}

template <typename Body>
bool PegState::negative_lookahead(Body&& body) {
  const Lookahead outer = lookahead_;
  lookahead_ = outer == Lookahead::Negative ? Lookahead::Positive : Lookahead::Negative;
  const std::size_t start = position_;
  const bool matched = body();
  position_ = start;
  lookahead_ = outer;
  return !matched;
}

}  // namespace jolvan
