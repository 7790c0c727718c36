/*
 * Follows a scan through a query automaton and delivers the values that its queries match. Opening
 * a container saves the current state on a stack and may start a capture; closing it restores the
 * state and completes the capture that began there. Scalars are delivered at once, containers only
 * when they close. Both paths end in deliver, which applies stops and limits before the sink sees
 * the match. Queries are handled as bits of 64-bit masks throughout.
 */
#include "engine/driver.h"

#include <bit>
#include <utility>

namespace jolvan {
namespace {

// A count of 3 gives binary 111. The case of 64 is separate because shifting a 64-bit value by 64
// is undefined.
std::uint64_t mask_of_first(std::size_t count) {
  return count >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
}

}  // namespace

std::expected<Driver, InternalError> Driver::create(
    std::shared_ptr<const QueryAutomaton> automaton, DriverSetup setup) {
  if (setup.query_count > kMaxQueriesPerAutomaton) {
    return std::unexpected(too_many_queries_for_driver(setup.query_count));
  }
  return Driver(std::move(automaton), std::move(setup));
}

// Members are initialized in declaration order, so all_queries_ is ready when the two masks after
// it are cut down to existing queries.
Driver::Driver(std::shared_ptr<const QueryAutomaton> automaton, DriverSetup setup)
    : automaton_(std::move(automaton)),
      sink_(std::move(setup.sink)),
      query_count_(setup.query_count),
      all_queries_(mask_of_first(setup.query_count)),
      recording_queries_(setup.recording_queries & all_queries_),
      member_name_queries_(setup.member_name_queries & all_queries_) {
  for (std::size_t query = 0; query < setup.limits.size() && query < query_count_; ++query) {
    if (!setup.limits[query]) continue;
    const std::uint64_t bit = std::uint64_t{1} << query;
    limited_ |= bit;
    limits_[query] = *setup.limits[query];
    // A limit of 0 must be marked here, since deliver sets the bit only when a counter rises to
    // its limit.
    if (limits_[query] == 0) exhausted_ |= bit;
  }
}

bool Driver::on_scalar(MatchedKind kind, std::string_view text,
                       const std::optional<std::string_view>& member_name) {
  if (recording_captures_ != 0) {
    if (kind == MatchedKind::String) {
      record([&](ScanEventList& list) { list.push_string(text); });
    } else {
      record([&](ScanEventList& list) { list.push_atom(text); });
    }
  }
  // Recording comes first because an enclosing capture needs this scalar even when the scalar
  // itself matches nothing.
  if (!automaton_->is_accepting(current_)) return false;
  MatchEvent event;
  event.kind = kind;
  event.text = text;
  event.member_name = member_name;
  return deliver(automaton_->accept_mask(current_), event);
}

bool Driver::open_container(ContainerKind kind) {
  stack_.push_back(current_);
  if (automaton_->is_accepting(current_)) {
    // A query already capturing an enclosing container gets no second capture: its matches
    // nest, and the outer one is delivered whole.
    const std::uint64_t enclosing = open_captures_ ? captures_[open_captures_ - 1].enclosing_queries : 0;
    // With query 0 already captured outside and queries 0 and 1 accepting here, only query 1 is
    // fresh, while enclosing_queries then covers both.
    const std::uint64_t fresh = automaton_->accept_mask(current_) & ~enclosing;
    if (fresh != 0) {
      if (open_captures_ == captures_.size()) captures_.emplace_back();
      ValueCapture& capture = captures_[open_captures_++];
      capture.queries = fresh;
      capture.enclosing_queries = enclosing | fresh;
      // The depth before the push above; close_container compares it with the depth after its pop.
      capture.depth = stack_.size() - 1;
      capture.kind = kind;
      capture.recording = (fresh & recording_queries_) != 0;
      capture.events.clear();
      if (capture.recording) ++recording_captures_;
    }
  }
  // Comes after the capture is set up, so that a new recording starts with its own opening event.
  if (recording_captures_ != 0) record([&](ScanEventList& list) { list.push_open(kind); });
  return current_ == kNoState && recording_captures_ == 0;
}

CloseOutcome Driver::close_container(const std::optional<std::string_view>& member_name) {
  CloseOutcome outcome;
  outcome.had_capture_before = open_captures_ != 0;
  if (!stack_.empty()) {
    current_ = stack_.back();
    stack_.pop_back();
  }
  // Must precede the removal of the capture below, or its events would lack their closing bracket.
  if (recording_captures_ != 0) record([](ScanEventList& list) { list.push_close(); });

  if (open_captures_ != 0 && captures_[open_captures_ - 1].depth == stack_.size()) {
    ValueCapture& capture = captures_[--open_captures_];
    outcome.capture_completed = true;
    // The count is kept up even after finish(), which suppresses only the delivery.
    if (capture.recording) --recording_captures_;
    if (!finished_) {
      MatchEvent event;
      event.kind = MatchedKind::Container;
      event.container = capture.kind;
      event.member_name = member_name;
      if (!capture.recording) {
        outcome.delivered = deliver(capture.queries, event);
      } else if (auto built = build_value(capture.events)) {
        // The built value lives only until the end of this branch, so the pointer is valid just
        // for the deliver call.
        event.value = &*built;
        outcome.delivered = deliver(capture.queries, event);
      } else {
        outcome.nesting_too_deep = true;
      }
    }
  }
  outcome.has_capture_after = open_captures_ != 0;
  return outcome;
}

bool Driver::deliver(std::uint64_t matched, MatchEvent& event) {
  if (finished_) return false;
  std::uint64_t queries = matched & all_queries_ & ~stopped_;
  // Visits the limited queries from the lowest bit up, clearing one bit per round. With a limit of
  // 2, the second value marks the query exhausted but is still delivered; the third is dropped.
  for (std::uint64_t limited = queries & limited_; limited != 0; limited &= limited - 1) {
    const int query = std::countr_zero(limited);
    const std::uint64_t bit = std::uint64_t{1} << query;
    if (counters_[query] < limits_[query]) {
      if (++counters_[query] == limits_[query]) exhausted_ |= bit;
    } else {
      queries &= ~bit;
    }
  }
  // Tested after the counting, so limits advance even without a sink.
  if (queries == 0 || !sink_) return false;
  event.queries = queries;
  return sink_->accept(event);
}

void Driver::stop(std::size_t query) {
  if (query < query_count_) stopped_ |= std::uint64_t{1} << query;
}

bool Driver::settled() const {
  std::uint64_t done = stopped_ | exhausted_;
  // A limited query is done only by its limit or a stop, so the sink's word on it is masked out.
  if (sink_) done |= sink_->satisfied_queries() & ~limited_;
  return (done & all_queries_) == all_queries_;
}

}  // namespace jolvan
