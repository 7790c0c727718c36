// The accumulators a query carries: what each kind keeps, how it folds one match, and the
// sink that fans a driver's matches out to them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/match_sink.h"
#include "accumulate/ordered_counts.h"
#include "accumulate/result_record.h"
#include "accumulate/value_queue.h"
#include "values/value.h"
#include "values/value_lookup.h"

namespace jolvan {

enum class AccumulatorKind : std::uint8_t {
  Count = 0,
  CountUnique = 1,
  ValueCounts = 2,
  Exists = 3,
  Values = 4,
  ValuesUnique = 5,
  KeyedValues = 6,
  Min = 7,
  Max = 8,
  Sum = 9,
  Mean = 10,
  Product = 11,
  Mode = 12,
  Types = 13,
};

inline constexpr std::size_t kAccumulatorKindCount = 14;

// "count", "count_unique", ... as `Query.accumulators` reports them.
std::string_view bare_name(AccumulatorKind kind);
// "Count", "CountUnique", ... as reprs and messages show them.
std::string_view display_name(AccumulatorKind kind);
// Whether the kind needs matched containers built in full.
bool needs_whole_value(AccumulatorKind kind);
bool is_numeric_kind(AccumulatorKind kind);
bool is_stream_kind(AccumulatorKind kind);

// Every bare name, the reducing kinds first, then the value streams, each group in kind order:
// "count, count_unique, ..., types, values, values_unique".
std::string bare_name_list();

// The kind a bare-name string names: `_` dropped and letters lower-cased before comparing, so
// "count_unique", "CountUnique" and "COUNT_UNIQUE" all name CountUnique. `keyed_values` is not
// a bare name. `name` is UTF-8.
std::optional<AccumulatorKind> kind_from_bare_name(std::string_view name);

// A requested accumulator, as far as the engine is concerned. The `into=` target itself stays
// with the caller; `delivers` says whether matched values are queued for one (or for a pull
// iterator).
struct AccumulatorSpec {
  AccumulatorKind kind = AccumulatorKind::Count;
  bool delivers = false;
  bool numeric = false;
};

// Keyed by Value, and also searchable by a scalar match's borrowed key (ScalarKey), so that a
// Value is built only for a value not seen before.
using ValueSet = absl::flat_hash_set<Value, ValueHash, ValueEq>;

// The running state of one accumulator of one query.
struct AccumulatorState {
  AccumulatorKind kind = AccumulatorKind::Count;
  std::size_t query = 0;  // the query's bit within its driver
  bool delivers = false;

  std::uint64_t counter = 0;
  std::uint64_t skipped = 0;
  bool flag = false;      // exists: matched; min/max: has a value
  double number = 0.0;    // min, max, sum, mean (sum), product
  std::uint8_t types = 0;
  ValueSet distinct;
  OrderedCounts counts;                                   // value_counts, mode
  ValueQueue queue;                                       // values, values_unique
  std::vector<std::pair<std::string, Value>> keyed_queue;  // keyed_values
  // sum, mean, product of a scan whose state is merged into an earlier one later: every number
  // in match order, so that the merge folds them exactly as one scan would have.
  bool keeps_numbers = false;
  std::vector<double> numbers;

  explicit AccumulatorState(AccumulatorKind k, std::size_t q, bool deliver);
  void reset();
};

// The accumulator fan-out of one driver: every accumulator of the driver's queries, grouped by
// query in query order, each query's in declaration order.
class AccumulatorSink final : public MatchSink {
 public:
  // `per_query[i]` lists the accumulators of the driver's query i.
  explicit AccumulatorSink(std::span<const std::vector<AccumulatorSpec>> per_query);

  bool accept(MatchEvent& event) override;
  std::uint64_t satisfied_queries() const override;

  // Queries whose accumulators need matched containers built, and member names.
  std::uint64_t recording_queries() const { return recording_; }
  std::uint64_t member_name_queries() const { return member_names_; }

  std::size_t query_count() const { return query_count_; }
  std::span<AccumulatorState> states() { return states_; }
  std::span<const AccumulatorState> states() const { return states_; }

  // Folds every query's accumulators into `records` (one per query of this driver).
  void snapshot(std::span<ResultRecord> records, std::optional<std::uint64_t> stopped_at) const;

  // Back to the initial state, before the next source of a run.
  void reset();

 private:
  // `key`: a scalar match as a lookup key, when an accumulator of the match needs its value.
  void update(AccumulatorState& state, const MatchEvent& event, const ScalarKey* key);
  // A scalar match as a lookup key; `scratch_text_` and `scratch_number_` hold what the key
  // cannot borrow from the match (decoded escapes, number texts), their memory reused.
  ScalarKey scalar_key(const MatchEvent& event);

  std::vector<AccumulatorState> states_;
  std::size_t query_count_ = 0;
  std::uint64_t recording_ = 0;
  std::uint64_t member_names_ = 0;
  std::uint64_t with_accumulators_ = 0;
  std::uint64_t only_exists_ = 0;
  std::uint64_t exists_matched_ = 0;
  std::string scratch_text_;
  Number scratch_number_;
};

// Folds one number into a numeric accumulator (min, max, sum, mean, product) by its kind's rule.
void fold_number(AccumulatorState& state, double x);

// The double a queued value of a numeric stream stands for, or nothing when it is not numeric:
// integers convert to the nearest double, other numbers parse their literal, strings pass when
// their text is a number by the string rule of the numeric accumulators.
std::optional<double> stream_value_as_number(const Value& value);

}  // namespace jolvan
