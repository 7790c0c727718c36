/*
 * Folds a driver's matches into the running state of each query's accumulators and turns those
 * states into result records. A match enters through `accept`, which picks the states of the
 * queries it belongs to and passes it to `update`. Numeric kinds go on to `fold_number`, while
 * kinds that need the value itself use either a scalar's lookup key or a container's built value.
 * Bit masks filled in by the constructor tell which queries need recorded containers or member
 * names and which can be satisfied early. `snapshot` reads the states without changing them, and
 * `reset` clears them for another source.
 */
#include "accumulate/accumulator.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "containers/grow_safely.h"
#include "text/ascii.h"
#include "text/saturating.h"
#include "values/numeric_coercion.h"

namespace jolvan {
namespace {

struct KindInfo {
  std::string_view bare;
  std::string_view display;
  std::string_view normalised;  // the bare name without `_`; empty when it is not a bare name
  bool whole_value;
};

// Indexed by the numeric value of `AccumulatorKind`, so the rows must stay in the order of the
// enum. A missing row would still compile and leave an empty entry at the end.
constexpr std::array<KindInfo, kAccumulatorKindCount> kKinds{{
    {"count", "Count", "count", false},
    {"count_unique", "CountUnique", "countunique", true},
    {"value_counts", "ValueCounts", "valuecounts", true},
    {"exists", "Exists", "exists", false},
    {"values", "Values", "values", true},
    {"values_unique", "ValuesUnique", "valuesunique", true},
    {"keyed_values", "KeyedValues", "", true},
    {"min", "Min", "min", false},
    {"max", "Max", "max", false},
    {"sum", "Sum", "sum", false},
    {"mean", "Mean", "mean", false},
    {"product", "Product", "product", false},
    {"mode", "Mode", "mode", true},
    {"types", "Types", "types", false},
}};

const KindInfo& info(AccumulatorKind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// `query` must be below 64, since a wider shift of a 64-bit value is undefined.
std::uint64_t bit(std::size_t query) { return std::uint64_t{1} << query; }

// The JSON type code of a match, from its container kind or its first byte.
std::uint8_t type_code(const MatchEvent& event) {
  // The codes are 0 null, 1 boolean, 2 number, 3 string, 4 array and 5 object. An atom is told
  // apart by its first byte alone, with null as what remains.
  switch (event.kind) {
    case MatchedKind::Container:
      return event.container == ContainerKind::Object ? 5 : 4;
    case MatchedKind::String:
      return 3;
    case MatchedKind::Atom:
      break;
  }
  if (event.text.empty()) return 0;
  const char first = event.text.front();
  if (first == '-' || is_ascii_digit(first)) return 2;
  if (first == 't' || first == 'f') return 1;
  return 0;
}

// Strings can count as numbers too, by the rule of `string_as_number`. An empty result makes the
// caller count the match as skipped.
std::optional<double> match_as_number(const MatchEvent& event) {
  switch (event.kind) {
    case MatchedKind::Atom: return atom_as_number(event.text);
    case MatchedKind::String: return string_as_number(event.text);
    case MatchedKind::Container: return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::pair<Value, std::uint64_t>> largest_counts(const OrderedCounts& counts) {
  std::vector<std::pair<Value, std::uint64_t>> out;
  for_each_most_frequent(counts, [&](const auto& entry) { out.emplace_back(entry); });
  return out;
}

}  // namespace

void fold_number(AccumulatorState& state, double x) {
  switch (state.kind) {
    case AccumulatorKind::Min:
      // Keep the current value only when it is smaller or x is NaN: of equal values the later
      // one stays, and a NaN current value gives way.
      if (!state.flag || !(state.number < x || std::isnan(x))) state.number = x;
      // The flag marks that a number has arrived; otherwise the initial 0.0 would pass for a
      // minimum. A first NaN is stored, but any number after it replaces it: NaN, 5, 3 ends at 3.
      state.flag = true;
      break;
    case AccumulatorKind::Max:
      // The mirror image of the minimum. Since the later of equal values stays, 0.0 followed by
      // -0.0 leaves -0.0.
      if (!state.flag || !(state.number > x || std::isnan(x))) state.number = x;
      state.flag = true;
      break;
    case AccumulatorKind::Sum:
      state.number += x;
      if (state.keeps_numbers) state.numbers.push_back(x);
      break;
    case AccumulatorKind::Mean:
      state.number += x;
      // Counts just the numbers folded in, not the skipped matches, because `snapshot` divides the
      // sum by it.
      ++state.counter;
      if (state.keeps_numbers) state.numbers.push_back(x);
      break;
    case AccumulatorKind::Product:
      state.number *= x;
      if (state.keeps_numbers) state.numbers.push_back(x);
      break;
    default:
      break;
  }
}

std::string_view bare_name(AccumulatorKind kind) { return info(kind).bare; }
std::string_view display_name(AccumulatorKind kind) { return info(kind).display; }
bool needs_whole_value(AccumulatorKind kind) { return info(kind).whole_value; }

bool is_numeric_kind(AccumulatorKind kind) {
  // Relies on the numeric kinds standing next to each other in the enum, from Min to Product. A
  // kind inserted between them would count as numeric.
  return kind >= AccumulatorKind::Min && kind <= AccumulatorKind::Product;
}

bool is_stream_kind(AccumulatorKind kind) {
  return kind == AccumulatorKind::Values || kind == AccumulatorKind::ValuesUnique ||
         kind == AccumulatorKind::KeyedValues;
}

std::string bare_name_list() {
  std::string reducing;
  std::string streams;
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    if (kKinds[k].normalised.empty()) continue;  // not a bare name
    // The table index is the kind's numeric value, so it can be cast back to choose the group.
    std::string& group = is_stream_kind(static_cast<AccumulatorKind>(k)) ? streams : reducing;
    if (!group.empty()) group += ", ";
    group += kKinds[k].bare;
  }
  return reducing + ", " + streams;
}

std::optional<AccumulatorKind> kind_from_bare_name(std::string_view name) {
  // Every bare name is ASCII, and no non-ASCII letter lower-cases to the ASCII letters they
  // use, so a name with any non-ASCII byte can never match.
  std::string normalised;
  normalised.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    // Stops at the first such byte, so the lower-casing below only has to deal with ASCII.
    if (byte >= 0x80) return std::nullopt;
    if (c == '_') continue;
    normalised += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  for (std::size_t k = 0; k < kKinds.size(); ++k) {
    // The test for an empty entry matters: a name such as "" or "__" normalises to nothing and
    // would otherwise match the KeyedValues row.
    if (!kKinds[k].normalised.empty() && kKinds[k].normalised == normalised) {
      return static_cast<AccumulatorKind>(k);
    }
  }
  return std::nullopt;
}

AccumulatorState::AccumulatorState(AccumulatorKind k, std::size_t q, bool deliver)
    : kind(k), query(q), delivers(deliver) {
  // The starting number depends on the kind, which the initialiser list has already set by the
  // time this runs.
  reset();
}

// Clears what matches have built up. The kind, the query, `delivers` and `keeps_numbers` describe
// the accumulator itself and are kept.
void AccumulatorState::reset() {
  counter = 0;
  skipped = 0;
  flag = false;
  // A product has to start from 1, as a start of 0 would hold it at 0.
  number = kind == AccumulatorKind::Product ? 1.0 : 0.0;
  types = 0;
  distinct.clear();
  counts.clear();
  queue.clear();
  keyed_queue.clear();
  numbers.clear();
}

AccumulatorSink::AccumulatorSink(std::span<const std::vector<AccumulatorSpec>> per_query)
    : query_count_(per_query.size()) {
  for (std::size_t q = 0; q < per_query.size(); ++q) {
    // Starts false for a query without accumulators, so that such a query is not reported as
    // satisfied.
    bool all_exists = !per_query[q].empty();
    for (const AccumulatorSpec& spec : per_query[q]) {
      // The specs are walked query by query, which gives `states_` its grouping. KeyedValues is
      // marked as delivering whatever its spec says.
      states_.emplace_back(spec.kind, q, spec.delivers || spec.kind == AccumulatorKind::KeyedValues);
      if (needs_whole_value(spec.kind)) recording_ |= bit(q);
      if (spec.kind == AccumulatorKind::KeyedValues) member_names_ |= bit(q);
      if (spec.kind != AccumulatorKind::Exists) all_exists = false;
    }
    if (!per_query[q].empty()) with_accumulators_ |= bit(q);
    if (all_exists) only_exists_ |= bit(q);
  }
}

bool AccumulatorSink::accept(MatchEvent& event) {
  // A scalar is read as a key at most once per match, and only when an accumulator needs it.
  std::optional<ScalarKey> key;
  bool received = false;
  for (AccumulatorState& state : states_) {
    // One match can belong to several queries, and each state checks its own query's bit.
    if ((event.queries & bit(state.query)) == 0) continue;
    if (!key && event.kind != MatchedKind::Container && needs_whole_value(state.kind)) {
      key = scalar_key(event);
    }
    // The key, once made, is shared by the remaining states of this match. Numeric and counting
    // kinds that come before it get a null key, which they do not use.
    update(state, event, key ? &*key : nullptr);
    received = true;
  }
  // False when none of the match's queries has an accumulator in this sink.
  return received;
}

// The key may refer to the match's text or to the scratch members, so it has to be used up before
// the next match is read. Anything kept longer is turned into a `Value` first.
ScalarKey AccumulatorSink::scalar_key(const MatchEvent& event) {
  if (event.kind == MatchedKind::String) return string_key(event.text, scratch_text_);
  return atom_key(event.text, scratch_number_);
}

namespace {

// Puts the matched value into `set` unless an equal one is there: a container's built value,
// or a Value made from the scalar's key only when the key is new. Returns whether it did.
bool insert_distinct(ValueSet& set, const Value* built, const ScalarKey* key) {
  grow_for_one_more(set);
  // Without a key there must be a built value; `update` returns early when it has neither.
  if (key == nullptr) return set.insert(*built).second;
  bool inserted = false;
  // The callback runs only when no equal element is found, which is also how the flag learns that
  // an insertion took place. This depends on `ValueHash` and `ValueEq` treating a key and the
  // `Value` made from it alike.
  set.lazy_emplace(*key, [&](const ValueSet::constructor& construct) {
    construct(to_value(*key));
    inserted = true;
  });
  return inserted;
}

// A scalar is queued as its raw text, a container as its built value.
void queue_match(ValueQueue& queue, const MatchEvent& event) {
  switch (event.kind) {
    case MatchedKind::String: queue.push_string(event.text); return;
    case MatchedKind::Atom: queue.push_atom(event.text); return;
    case MatchedKind::Container: queue.push(*event.value); return;
  }
}

void count_occurrence(OrderedCounts& counts, const Value* built, const ScalarKey* key) {
  if (key == nullptr) {
    counts.add(*built);
  } else {
    counts.add(*key);
  }
}

}  // namespace

void AccumulatorSink::update(AccumulatorState& state, const MatchEvent& event,
                             const ScalarKey* key) {
  switch (state.kind) {
    case AccumulatorKind::Count:
      state.counter = saturating_increment(state.counter);
      return;
    case AccumulatorKind::Exists:
      state.flag = true;
      // The state's own flag goes into the record, while this bit lets `satisfied_queries` answer
      // without walking the states.
      exists_matched_ |= bit(state.query);
      return;
    case AccumulatorKind::Types:
      // One bit per type code, so a string (3) and a number (2) together give 8 + 4 = 12, and
      // repeats change nothing.
      state.types |= static_cast<std::uint8_t>(1u << type_code(event));
      return;
    case AccumulatorKind::Min:
    case AccumulatorKind::Max:
    case AccumulatorKind::Sum:
    case AccumulatorKind::Mean:
    case AccumulatorKind::Product:
      if (const std::optional<double> x = match_as_number(event)) {
        fold_number(state, *x);
      } else {
        // Containers, and scalars that do not read as numbers, end up here and leave the aggregate
        // untouched.
        state.skipped = saturating_increment(state.skipped);
      }
      return;
    default:
      break;
  }
  // The kinds below need the value itself: a scalar's key, or a container's built value (a
  // container that was not recorded has none).
  const Value* built = event.value;
  // A container without a built value is left out entirely by the kinds below, their counters
  // included.
  if (key == nullptr && built == nullptr) return;
  switch (state.kind) {
    case AccumulatorKind::CountUnique:
      insert_distinct(state.distinct, built, key);
      return;
    case AccumulatorKind::ValueCounts:
    case AccumulatorKind::Mode:
      count_occurrence(state.counts, built, key);
      return;
    case AccumulatorKind::Values:
      // Counted whether or not values are queued, so the record has the total even when nothing is
      // delivered.
      state.counter = saturating_increment(state.counter);
      if (state.delivers) queue_match(state.queue, event);
      return;
    case AccumulatorKind::ValuesUnique:
      // Only the first occurrence of a value is counted and queued. The set decides that, not the
      // queue.
      if (insert_distinct(state.distinct, built, key)) {
        state.counter = saturating_increment(state.counter);
        if (state.delivers) queue_match(state.queue, event);
      }
      return;
    case AccumulatorKind::KeyedValues:
      state.counter = saturating_increment(state.counter);
      // A match without a member name is queued under an empty name.
      state.keyed_queue.emplace_back(decode_string(event.member_name.value_or("")),
                                     key ? to_value(*key) : *built);
      return;
    default:
      return;
  }
}

std::uint64_t AccumulatorSink::satisfied_queries() const {
  // One bit per query is enough, because `accept` gives a match to every state of its query, so
  // the first match sets all its exists flags together.
  return only_exists_ & exists_matched_ & with_accumulators_;
}

void AccumulatorSink::snapshot(std::span<ResultRecord> records,
                               std::optional<std::uint64_t> stopped_at) const {
  // Done before the states are walked, so that queries without accumulators get their stopping
  // point as well.
  for (ResultRecord& record : records) record.stopped_at = stopped_at;
  for (const AccumulatorState& state : states_) {
    // `state.query` counts within this driver, so `records` must be the slice that begins at the
    // driver's first query.
    ResultRecord& record = records[state.query];
    switch (state.kind) {
      case AccumulatorKind::Count: record.count = state.counter; break;
      case AccumulatorKind::CountUnique: record.count_unique = state.distinct.size(); break;
      case AccumulatorKind::ValueCounts:
        record.value_counts.emplace(state.counts.begin(), state.counts.end());
        break;
      case AccumulatorKind::Exists: record.exists = state.flag; break;
      case AccumulatorKind::Values:
      // Both kinds count the same matches of a query, so sharing one field loses nothing when a
      // query has both.
      case AccumulatorKind::KeyedValues: record.values_count = state.counter; break;
      case AccumulatorKind::ValuesUnique: record.values_unique_count = state.counter; break;
      case AccumulatorKind::Min:
        // Without any number the field is left unset, which keeps "no minimum" apart from a
        // minimum of 0.
        if (state.flag) record.min = state.number;
        break;
      case AccumulatorKind::Max:
        if (state.flag) record.max = state.number;
        break;
      // Unlike min, max and mean, a sum is reported even when no number came, as 0.0; a product
      // likewise as 1.0.
      case AccumulatorKind::Sum: record.sum = state.number; break;
      case AccumulatorKind::Mean:
        // The test avoids dividing 0 by 0. The numbers 1, 2 and 6 give 9 / 3 = 3.
        if (state.counter > 0) record.mean = state.number / static_cast<double>(state.counter);
        break;
      case AccumulatorKind::Product: record.product = state.number; break;
      case AccumulatorKind::Mode: record.mode = largest_counts(state.counts); break;
      case AccumulatorKind::Types: record.types = state.types; break;
    }
    // The numeric accumulators of one query see the same matches and skip the same ones, so the
    // maximum is taken instead of a sum: min and sum that each skipped 3 report 3, not 6.
    if (is_numeric_kind(state.kind)) record.agg_skipped = std::max(record.agg_skipped, state.skipped);
  }
}

void AccumulatorSink::reset() {
  for (AccumulatorState& state : states_) state.reset();
  // Left set, this would report exists queries as satisfied before the next source had matched
  // anything. The other masks come from the specs and stay.
  exists_matched_ = 0;
}

std::optional<double> stream_value_as_number(const Value& value) {
  switch (value.type()) {
    case JsonType::Number:
      return to_double(value.as_number());
    case JsonType::String:
      // The same rule as for strings at match time, so a queued string counts as a number exactly
      // when the matched one would. Booleans, null and containers give nothing.
      return string_as_number(value.as_string());
    default:
      return std::nullopt;
  }
}

}  // namespace jolvan
