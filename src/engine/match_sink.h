// What the walker hands a driver for every value its queries match (the match event), and the
// sink interface through which a driver passes matches on to its accumulators.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "values/scan_event.h"
#include "values/value.h"

namespace jolvan {

enum class MatchedKind : std::uint8_t {
  Atom,       // a number, `true`, `false`, `null` (or a malformed atom), as raw text
  String,     // a string, as its raw bytes between the quotes
  Container,  // an object or array, delivered at its closing bracket
};

struct MatchEvent {
  // The driver's queries (bit i = query i) that receive this value: the matched queries minus
  // stopped ones and those past their limit. Never 0 when a sink sees the event.
  std::uint64_t queries = 0;
  MatchedKind kind = MatchedKind::Atom;
  // Atom: its text with trailing whitespace removed. String: the raw bytes between the quotes,
  // escapes not decoded. Container: empty. Valid only during the call.
  std::string_view text;
  ContainerKind container = ContainerKind::Array;  // Container only
  // Container matched by a recording query: the built value, which the sink may move from.
  // Null for every other match.
  Value* value = nullptr;
  // The raw text of the key under which the value stands, when member names are kept and the
  // value's parent is an object; nothing for array elements and top-level values.
  std::optional<std::string_view> member_name;
};

// The accumulator fan-out of one driver. Called on the scanning thread only.
class MatchSink {
 public:
  virtual ~MatchSink() = default;

  // Passes one match to the accumulators of the event's queries, in their declared order.
  // Returns whether any accumulator received the value.
  virtual bool accept(MatchEvent& event) = 0;

  // Queries (bit i = query i) that need no more input however the scan goes on: they have at
  // least one accumulator and every one of them is an Exists that has already matched.
  virtual std::uint64_t satisfied_queries() const { return 0; }
};

}  // namespace jolvan
