// A Driver runs one query automaton over a scan: its stack of automaton states, the captures
// of matched containers, per-query limits and stops, match delivery to its sink, and whether
// its queries need any more input.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "dfa_core/dfa.h"
#include "engine/match_sink.h"
#include "values/scan_event.h"

namespace jolvan {

// What a driver is built from, besides its automaton.
struct DriverSetup {
  // How many queries the automaton holds (1 to 64): query i owns bit i of every mask.
  std::size_t query_count = 1;
  // Queries whose accumulators need the content of matched containers; their captures record
  // events and the value is built when the container closes.
  std::uint64_t recording_queries = 0;
  // Queries whose accumulators need the key under which a matched value stands.
  std::uint64_t member_name_queries = 0;
  // Per query, the most values it may receive; empty, or one entry per query.
  std::vector<std::optional<std::uint64_t>> limits;
  // Receives the matches; may be null (the driver then only counts limits).
  std::unique_ptr<MatchSink> sink;
};

// The capture of one matched container, open from its opening to its closing bracket.
struct ValueCapture {
  std::uint64_t queries = 0;          // the queries it was opened for
  std::uint64_t enclosing_queries = 0;  // the queries of this and every enclosing capture
  std::size_t depth = 0;              // the driver's stack depth just before the container opened
  ContainerKind kind = ContainerKind::Array;
  bool recording = false;             // its queries meet the recording queries
  ScanEventList events;               // only when recording
};

// What happened to a driver at a container close.
struct CloseOutcome {
  bool had_capture_before = false;
  bool has_capture_after = false;
  bool capture_completed = false;  // the innermost capture belonged to the closed container
  bool delivered = false;          // ... and its match reached an accumulator
  bool nesting_too_deep = false;   // its value could not be built
};

class Driver {
 public:
  using State = QueryAutomaton::State;
  static constexpr State kNoState = QueryAutomaton::kNoState;

  // Fails for more than 64 queries.
  static std::expected<Driver, InternalError> create(
      std::shared_ptr<const QueryAutomaton> automaton, DriverSetup setup);

  Driver(Driver&&) noexcept = default;
  Driver& operator=(Driver&&) noexcept = default;

  // --- Stepping, called by the walker -------------------------------------------------------

  // The state of a member with the raw key `key` of the innermost open object.
  void step_key(std::string_view key) {
    const State parent = parent_state();
    current_ = parent == kNoState ? kNoState : automaton_->step_key(parent, key);
  }

  // The state of the element at `index` of the innermost open array.
  void step_index(std::uint64_t index) {
    const State parent = parent_state();
    current_ = parent == kNoState ? kNoState : automaton_->step_index(parent, index);
  }

  // A key of an object inside a recording capture.
  void record_key(std::string_view raw) {
    if (recording_captures_ != 0) record([&](ScanEventList& list) { list.push_key(raw); });
  }

  // A scalar value in the current state: recorded by recording captures, delivered when the
  // state accepts. Returns whether an accumulator received it.
  bool on_scalar(MatchedKind kind, std::string_view text,
                 const std::optional<std::string_view>& member_name);
  // Whether on_scalar would do anything with a scalar in the current state: record it or
  // deliver it. Most scalars of a document concern no query.
  bool wants_scalar() const {
    return recording_captures_ != 0 || automaton_->is_accepting(current_);
  }

  // A container of `kind` opens in the current state. Returns true when nothing inside it can
  // concern this driver: the state is dead and no recording capture is open.
  bool open_container(ContainerKind kind);

  // The innermost container closes; `member_name` is the key it stands under, if kept.
  CloseOutcome close_container(const std::optional<std::string_view>& member_name);

  // --- Control ------------------------------------------------------------------------------

  // Stops delivering anything (after a structural error).
  void finish() { finished_ = true; }
  bool finished() const { return finished_; }

  // No value completed from now on is delivered to query `query`.
  void stop(std::size_t query);

  // Every query that is not stopped is at its limit, or has no limit and its sink says it is
  // satisfied. Without a sink only limits count.
  bool settled() const;

  // --- Inspection ---------------------------------------------------------------------------

  std::size_t query_count() const { return query_count_; }
  std::uint64_t all_queries() const { return all_queries_; }
  std::uint64_t recording_queries() const { return recording_queries_; }
  std::uint64_t member_name_queries() const { return member_name_queries_; }
  std::uint64_t stopped_queries() const { return stopped_; }
  std::uint64_t match_count(std::size_t query) const { return counters_[query]; }
  bool has_open_capture() const { return open_captures_ != 0; }
  // Inside one top-level container entered from the start state, with no capture open: what
  // the driver of a fresh walk is after stepping into that container.
  bool inside_root_container_only() const {
    return stack_.size() == 1 && stack_.front() == QueryAutomaton::kStartState &&
           open_captures_ == 0;
  }
  bool has_recording_capture() const { return recording_captures_ != 0; }
  State current_state() const { return current_; }
  std::size_t stack_depth() const { return stack_.size(); }
  const QueryAutomaton& automaton() const { return *automaton_; }
  MatchSink* sink() const { return sink_.get(); }

 private:
  Driver(std::shared_ptr<const QueryAutomaton> automaton, DriverSetup setup);

  // The state of the innermost open container; the start state at the top level.
  State parent_state() const {
    return stack_.empty() ? QueryAutomaton::kStartState : stack_.back();
  }

  template <typename Append>
  void record(Append append) {
    for (std::size_t i = 0; i < open_captures_; ++i) {
      if (captures_[i].recording) append(captures_[i].events);
    }
  }

  // Limits and stops, then the sink. Returns whether an accumulator received the value.
  bool deliver(std::uint64_t matched, MatchEvent& event);

  std::shared_ptr<const QueryAutomaton> automaton_;
  std::unique_ptr<MatchSink> sink_;
  State current_ = QueryAutomaton::kStartState;
  std::vector<State> stack_;  // one state per open container (kNoState when dead)

  // Open captures are captures_[0 .. open_captures_), innermost last. Slots past the end are
  // kept so their event lists reuse their memory.
  std::vector<ValueCapture> captures_;
  std::size_t open_captures_ = 0;
  std::size_t recording_captures_ = 0;

  std::size_t query_count_ = 0;
  std::uint64_t all_queries_ = 0;
  std::uint64_t recording_queries_ = 0;
  std::uint64_t member_name_queries_ = 0;
  std::uint64_t limited_ = 0;     // queries that have a limit
  std::uint64_t exhausted_ = 0;   // queries whose counter reached their limit
  std::uint64_t stopped_ = 0;
  std::array<std::uint64_t, 64> limits_{};
  std::array<std::uint64_t, 64> counters_{};
  bool finished_ = false;
};

}  // namespace jolvan
