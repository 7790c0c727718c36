#include "table/aggregate.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "containers/grow_safely.h"
#include "table/column_builder.h"
#include "table/column_typing.h"
#include "table/decimal_value.h"
#include "table/distinct_strings.h"
#include "table/table_error.h"
#include "text/quoted.h"
#include "values/value_lookup.h"

namespace jolvan {
namespace {

// Every op but count skips a missing value and an explicit null.
bool present(const BatchCell& cell) {
  return cell.kind != BatchCell::Kind::Missing &&
         (cell.kind != BatchCell::Kind::Held || !cell.value->is_null());
}

// The ops that take numbers only: the present cell's number (an integer read in place is put
// in `scratch`), or the Shape error naming the aggregate.
std::expected<const Number*, RunError> number_of(const BatchCell& cell, const AggregateSpec& spec,
                                                 Number& scratch) {
  if (cell.kind == BatchCell::Kind::Integer) {
    scratch.kind = Number::Kind::Integer;
    scratch.integer = cell.integer;
    return &scratch;
  }
  if (cell.kind == BatchCell::Kind::Held && cell.value->type() == JsonType::Number) {
    return &cell.value->as_number();
  }
  const std::string_view held =
      cell.kind == BatchCell::Kind::Held ? held_description(*cell.value) : "a string";
  return shape_error(fmt::format("group_by aggregate {} ({}) expects numbers, but the path produced {}",
                                 quoted(spec.name), aggregate_op_name(spec.op), held));
}

// The present cell as a double, for the ops that take numbers as doubles.
std::expected<double, RunError> double_of(const BatchCell& cell, const AggregateSpec& spec) {
  if (cell.kind == BatchCell::Kind::Integer) return static_cast<double>(cell.integer);
  Number scratch;
  auto number = number_of(cell, spec, scratch);
  if (!number) return std::unexpected(std::move(number.error()));
  return to_double(**number);
}

ColumnData int_column(const std::vector<std::uint64_t>& values) {
  ColumnBuilder builder(ColumnKind::Int, values.size());
  for (std::uint64_t value : values) builder.add_int(static_cast<std::int64_t>(value));
  return std::move(builder).finish();
}

class CountAggregate final : public Aggregate {
 public:
  void add_group() override { counts_.push_back(0); }
  std::expected<void, RunError> fold(std::size_t group, const BatchCell&) override {
    ++counts_[group];
    return {};
  }
  void merge_group(std::size_t group, Aggregate& later, std::size_t later_group) override {
    counts_[group] += static_cast<CountAggregate&>(later).counts_[later_group];
  }
  std::expected<ColumnData, RunError> finish() override { return int_column(counts_); }

 private:
  std::vector<std::uint64_t> counts_;
};

// Integers add up exactly in 128 bits; big integers and decimal texts add up as doubles, and
// any of them in any group makes the whole column float64.
class SumAggregate final : public Aggregate {
 public:
  explicit SumAggregate(AggregateSpec spec) : spec_(std::move(spec)) {}

  void add_group() override {
    sums_.emplace_back();
    if (keep_numbers_) numbers_.emplace_back();
  }

  std::expected<void, RunError> fold(std::size_t group, const BatchCell& cell) override {
    if (cell.kind == BatchCell::Kind::Integer) {
      State& state = sums_[group];
      state.seen = true;
      state.integers += cell.integer;
      return {};
    }
    if (!present(cell)) return {};
    Number scratch;
    auto number = number_of(cell, spec_, scratch);
    if (!number) return std::unexpected(std::move(number.error()));
    State& state = sums_[group];
    state.seen = true;
    if ((*number)->kind == Number::Kind::Integer) {
      state.integers += (*number)->integer;
    } else {
      add_other(group, to_double(**number));
      non_integer_seen_ = true;
    }
    return {};
  }

  void keep_numbers_for_merge() override { keep_numbers_ = true; }

  void merge_group(std::size_t group, Aggregate& later, std::size_t later_group) override {
    auto& other = static_cast<SumAggregate&>(later);
    State& state = sums_[group];
    const State& later_state = other.sums_[later_group];
    state.seen = state.seen || later_state.seen;
    state.integers += later_state.integers;
    for (const double x : other.numbers_[later_group]) add_other(group, x);
    non_integer_seen_ = non_integer_seen_ || other.non_integer_seen_;
  }

  std::expected<ColumnData, RunError> finish() override {
    return non_integer_seen_ ? float_column() : int_column();
  }

 private:
  struct State {
    __int128 integers = 0;
    double others = 0;
    bool seen = false;
  };

  std::expected<ColumnData, RunError> int_column() const {
    ColumnBuilder builder(ColumnKind::Int, sums_.size());
    for (const State& state : sums_) {
      if (!state.seen) {
        builder.add_null();
        continue;
      }
      if (state.integers < INT64_MIN || state.integers > INT64_MAX) {
        return shape_error(fmt::format(
            "group_by aggregate {} (sum) overflows int64 in one group — an exact integer sum "
            "cannot represent it",
            quoted(spec_.name)));
      }
      builder.add_int(static_cast<std::int64_t>(state.integers));
    }
    return std::move(builder).finish();
  }

  std::expected<ColumnData, RunError> float_column() const {
    ColumnBuilder builder(ColumnKind::Float, sums_.size());
    for (const State& state : sums_) {
      if (!state.seen) {
        builder.add_null();
        continue;
      }
      const double integers = static_cast<double>(state.integers);
      if (!converts_back(integers, state.integers)) {
        return shape_error(fmt::format(
            "group_by aggregate {} (sum): a float elsewhere in the column forces float64, but "
            "one group's exact integer sum ({}) is not representable in float64",
            quoted(spec_.name), int128_text(state.integers)));
      }
      builder.add_float(integers + state.others);
    }
    return std::move(builder).finish();
  }

  // Whether the double is exactly the integer (the range test keeps the conversion back
  // defined).
  static bool converts_back(double value, __int128 integer) {
    return std::fabs(value) < 0x1p126 && static_cast<__int128>(value) == integer;
  }

  void add_other(std::size_t group, double x) {
    if (keep_numbers_) {
      numbers_[group].push_back(x);
    } else {
      sums_[group].others += x;
    }
  }

  AggregateSpec spec_;
  std::vector<State> sums_;
  bool non_integer_seen_ = false;
  // Kept for a merge instead of `others`: each group's non-integers in input order.
  bool keep_numbers_ = false;
  std::vector<std::vector<double>> numbers_;
};

// min and max over the values as doubles; a comparison with NaN keeps the current value.
class ExtremeAggregate final : public Aggregate {
 public:
  explicit ExtremeAggregate(AggregateSpec spec) : spec_(std::move(spec)) {}

  void add_group() override { states_.emplace_back(); }

  std::expected<void, RunError> fold(std::size_t group, const BatchCell& cell) override {
    if (!present(cell)) return {};
    auto number = double_of(cell, spec_);
    if (!number) return std::unexpected(std::move(number.error()));
    take(states_[group], *number);
    return {};
  }

  // The replacement rule keeps the earlier of equal values, so taking a later piece's extreme
  // gives what taking each of its values would.
  void merge_group(std::size_t group, Aggregate& later, std::size_t later_group) override {
    const State& later_state = static_cast<ExtremeAggregate&>(later).states_[later_group];
    if (later_state.seen) take(states_[group], later_state.value);
  }

  std::expected<ColumnData, RunError> finish() override {
    ColumnBuilder builder(ColumnKind::Float, states_.size());
    for (const State& state : states_) {
      state.seen ? builder.add_float(state.value) : builder.add_null();
    }
    return std::move(builder).finish();
  }

 private:
  struct State {
    double value = 0;
    bool seen = false;
  };

  void take(State& state, double value) const {
    if (!state.seen) {
      state = {value, true};
    } else if (spec_.op == AggregateOp::Min ? value < state.value : value > state.value) {
      state.value = value;
    }
  }

  AggregateSpec spec_;
  std::vector<State> states_;
};

class MeanAggregate final : public Aggregate {
 public:
  explicit MeanAggregate(AggregateSpec spec) : spec_(std::move(spec)) {}

  void add_group() override {
    states_.emplace_back();
    if (keep_numbers_) numbers_.emplace_back();
  }

  std::expected<void, RunError> fold(std::size_t group, const BatchCell& cell) override {
    if (!present(cell)) return {};
    auto number = double_of(cell, spec_);
    if (!number) return std::unexpected(std::move(number.error()));
    add(group, *number);
    return {};
  }

  void keep_numbers_for_merge() override { keep_numbers_ = true; }

  void merge_group(std::size_t group, Aggregate& later, std::size_t later_group) override {
    for (const double x : static_cast<MeanAggregate&>(later).numbers_[later_group]) add(group, x);
  }

  std::expected<ColumnData, RunError> finish() override {
    ColumnBuilder builder(ColumnKind::Float, states_.size());
    for (const State& state : states_) {
      if (state.count == 0) {
        builder.add_null();
      } else {
        builder.add_float(state.sum / static_cast<double>(state.count));
      }
    }
    return std::move(builder).finish();
  }

 private:
  struct State {
    double sum = 0;
    std::uint64_t count = 0;
  };

  void add(std::size_t group, double x) {
    if (keep_numbers_) {
      numbers_[group].push_back(x);
    } else {
      states_[group].sum += x;
      ++states_[group].count;
    }
  }

  AggregateSpec spec_;
  std::vector<State> states_;
  // Kept for a merge instead of the states: each group's numbers in input order.
  bool keep_numbers_ = false;
  std::vector<std::vector<double>> numbers_;
};

// Distinct values by value equality: 1 and 1.0 are one value, "1" another. Strings, which
// equal no other kind of value, are kept apart in compact sets.
class CountUniqueAggregate final : public Aggregate {
  using DistinctSet = absl::flat_hash_set<Value, ValueHash, ValueEq>;

 public:
  void add_group() override {
    sets_.emplace_back();
    strings_.add_group();
  }

  std::expected<void, RunError> fold(std::size_t group, const BatchCell& cell) override {
    if (!present(cell)) return {};
    if (cell.kind == BatchCell::Kind::String) {
      strings_.insert(group, cell.text);
      return {};
    }
    if (cell.kind == BatchCell::Kind::Held && cell.value->type() == JsonType::String) {
      strings_.insert(group, cell.value->as_string());
      return {};
    }
    DistinctSet& set = sets_[group];
    grow_for_one_more(set);
    if (cell.kind == BatchCell::Kind::Held) {
      // Hashed once; the cell is moved from only when its value is new.
      set.insert(std::move(*cell.value));
      return {};
    }
    // An integer read in place is looked up as it stands; a value is built only when new.
    Number number;
    const ScalarKey key = scalar_key(cell, number);
    set.lazy_emplace(key, [&](const DistinctSet::constructor& construct) {
      construct(to_value(key));
    });
    return {};
  }

  void merge_group(std::size_t group, Aggregate& later, std::size_t later_group) override {
    auto& other = static_cast<CountUniqueAggregate&>(later);
    strings_.merge_group(group, other.strings_, later_group);
    auto& set = sets_[group];
    auto& later_set = other.sets_[later_group];
    // Only the size of the union is kept, so the smaller set goes into the larger one.
    if (set.size() < later_set.size()) set.swap(later_set);
    for (auto it = later_set.begin(); it != later_set.end();) {
      grow_for_one_more(set);
      set.insert(later_set.extract(it++));
    }
  }

  std::expected<ColumnData, RunError> finish() override {
    std::vector<std::uint64_t> sizes;
    sizes.reserve(sets_.size());
    for (std::size_t group = 0; group < sets_.size(); ++group) {
      sizes.push_back(sets_[group].size() + strings_.size(group));
    }
    std::vector<DistinctSet>().swap(sets_);
    strings_.release();
    return int_column(sizes);
  }

 private:
  std::vector<DistinctSet> sets_;  // every distinct value but the strings
  DistinctStrings strings_;
};

// first keeps a group's first value, last its latest; both typed like a table column.
class PickAggregate final : public Aggregate {
 public:
  explicit PickAggregate(bool last) : last_(last) {}

  void add_group() override { picked_.emplace_back(); }

  std::expected<void, RunError> fold(std::size_t group, const BatchCell& cell) override {
    if (!present(cell)) return {};
    std::optional<Value>& picked = picked_[group];
    if (last_ || !picked) picked = take_cell_value(cell);
    return {};
  }

  void merge_group(std::size_t group, Aggregate& later, std::size_t later_group) override {
    std::optional<Value>& picked = picked_[group];
    std::optional<Value>& later_picked = static_cast<PickAggregate&>(later).picked_[later_group];
    if (later_picked && (last_ || !picked)) picked = std::move(later_picked);
  }

  std::expected<ColumnData, RunError> finish() override {
    return infer_column(std::move(picked_));
  }

 private:
  bool last_;
  RowCellList picked_;
};

}  // namespace

std::unique_ptr<Aggregate> make_aggregate(const AggregateSpec& spec) {
  switch (spec.op) {
    case AggregateOp::Count: return std::make_unique<CountAggregate>();
    case AggregateOp::Sum: return std::make_unique<SumAggregate>(spec);
    case AggregateOp::Min:
    case AggregateOp::Max: return std::make_unique<ExtremeAggregate>(spec);
    case AggregateOp::Mean: return std::make_unique<MeanAggregate>(spec);
    case AggregateOp::CountUnique: return std::make_unique<CountUniqueAggregate>();
    case AggregateOp::First: return std::make_unique<PickAggregate>(false);
    case AggregateOp::Last: return std::make_unique<PickAggregate>(true);
  }
  return std::make_unique<CountAggregate>();
}

}  // namespace jolvan
