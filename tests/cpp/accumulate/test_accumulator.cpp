// Accumulator update rules and the result fold, driven with match events directly.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "accumulate/accumulator.h"
#include "accumulate/accumulator_merge.h"
#include "values/numeric_coercion.h"

namespace jolvan {
namespace {

// The values a queue holds, in order, read from a copy so the queue itself is left as it was.
std::vector<Value> values_of(const ValueQueue& queue) {
  ValueQueue copy = queue;
  std::vector<Value> values;
  for (std::size_t i = 0; i < copy.size(); ++i) values.push_back(to_value(copy.take(i)));
  return values;
}

// `queries` is a bit mask with one bit for each query: the default 1 addresses query 0 alone, 0b10
// query 1 alone.
MatchEvent atom(std::string_view text, std::uint64_t queries = 1) {
  MatchEvent e;
  e.queries = queries;
  e.kind = MatchedKind::Atom;
  e.text = text;
  return e;
}

MatchEvent str(std::string_view raw, std::uint64_t queries = 1) {
  MatchEvent e = atom(raw, queries);
  e.kind = MatchedKind::String;
  return e;
}

// The event only points at `built`, which must outlive it. Tests of kinds that need no more than
// the match or its type pass null.
MatchEvent container(ContainerKind kind, Value* built, std::uint64_t queries = 1) {
  MatchEvent e;
  e.queries = queries;
  e.kind = MatchedKind::Container;
  e.container = kind;
  e.value = built;
  return e;
}

// Feeds `events` to one query carrying `kinds`, returns its record.
ResultRecord fold(std::vector<AccumulatorKind> kinds, std::vector<MatchEvent> events) {
  std::vector<AccumulatorSpec> specs;
  // With the first flag off, the value kinds count their matches but queue nothing.
  for (AccumulatorKind k : kinds) specs.push_back({k, false, false});
  std::vector<std::vector<AccumulatorSpec>> per_query{specs};
  AccumulatorSink sink(per_query);
  // accept() takes a mutable reference, so the events are walked in this function's own copy of
  // the list.
  for (MatchEvent& e : events) sink.accept(e);
  // A snapshot fills one record for each query, and this sink has a single query.
  std::vector<ResultRecord> records(1);
  sink.snapshot(records, std::nullopt);
  return records[0];
}

// Case and underscores make no difference, even doubled or at the ends. A hyphen or a non-ASCII
// letter is refused, not dropped, and keyed_values is refused although it is a kind.
TEST(BareNames, NormalisedAndRefused) {
  EXPECT_EQ(kind_from_bare_name("count_unique"), AccumulatorKind::CountUnique);
  EXPECT_EQ(kind_from_bare_name("CountUnique"), AccumulatorKind::CountUnique);
  EXPECT_EQ(kind_from_bare_name("COUNT_UNIQUE"), AccumulatorKind::CountUnique);
  EXPECT_EQ(kind_from_bare_name("Count_Unique"), AccumulatorKind::CountUnique);
  EXPECT_EQ(kind_from_bare_name("__sum__"), AccumulatorKind::Sum);
  EXPECT_EQ(kind_from_bare_name("VALUES_unique"), AccumulatorKind::ValuesUnique);
  EXPECT_EQ(kind_from_bare_name("keyed_values"), std::nullopt);
  EXPECT_EQ(kind_from_bare_name("count-unique"), std::nullopt);
  EXPECT_EQ(kind_from_bare_name(""), std::nullopt);
  EXPECT_EQ(kind_from_bare_name("c\xC3\xB6unt"), std::nullopt);
}

TEST(BareNames, TheListNamesEveryBareNameOnce) {
  const std::string list = bare_name_list();
  EXPECT_EQ(list,
            "count, count_unique, value_counts, exists, min, max, sum, mean, product, mode, "
            "types, values, values_unique");
  std::size_t listed = 0;
  for (std::size_t at = 0; at < list.size();) {
    // find() gives npos for the last name, which min() turns into the end of the list; `at` then
    // lands two past the end and the loop stops.
    const std::size_t end = std::min(list.find(", ", at), list.size());
    const std::string name = list.substr(at, end - at);
    const std::optional<AccumulatorKind> kind = kind_from_bare_name(name);
    ASSERT_TRUE(kind.has_value()) << name;
    // Going from name to kind and back must give the same spelling, which ties the list to both
    // conversions.
    EXPECT_EQ(bare_name(*kind), name);
    ++listed;
    at = end + 2;
  }
  EXPECT_EQ(listed, kAccumulatorKindCount - 1);  // every kind but keyed_values
}

// The object arrives without a built value and still counts, as does the null.
TEST(Accumulators, CountCountsEveryMatch) {
  auto r = fold({AccumulatorKind::Count},
                {atom("1"), atom("null"), container(ContainerKind::Object, nullptr)});
  EXPECT_EQ(r.count, 3u);
}

// The three numbers are one value in different spellings; the string "1" is a value of its own,
// which makes two.
TEST(Accumulators, CountUniqueComparesNumbersByValue) {
  auto r = fold({AccumulatorKind::CountUnique}, {atom("1"), atom("1.0"), atom("1e0"), str("1")});
  EXPECT_EQ(r.count_unique, 2u);
}

TEST(Accumulators, CountUniqueOfObjectsIgnoresMemberOrder) {
  auto one = [] { return Value::number(Number::from_integer(1)); };
  auto two = [] { return Value::number(Number::from_integer(2)); };
  Value ab = Value::object({{"a", one()}, {"b", two()}});
  Value ba = Value::object({{"b", two()}, {"a", one()}});
  auto r = fold({AccumulatorKind::CountUnique},
                {container(ContainerKind::Object, &ab), container(ContainerKind::Object, &ba)});
  EXPECT_EQ(r.count_unique, 1u);
}

// The coerced numbers are 1, 2 and 3, the last with its spaces trimmed, so the sum is 6. The
// boolean, the null and "x" each add one to agg_skipped and leave the sum alone.
TEST(Accumulators, SumCoercesStringsAndSkipsTheRest) {
  auto r = fold({AccumulatorKind::Sum},
                {atom("1"), str("2"), str(" 3 "), atom("true"), atom("null"), str("x")});
  EXPECT_EQ(r.sum, 6.0);
  EXPECT_EQ(r.agg_skipped, 3u);
}

// Without input, sum and product hold their neutral values 0 and 1, while mean, min and max have
// nothing to report and stay unset.
TEST(Accumulators, EmptyNumericResults) {
  auto r = fold({AccumulatorKind::Sum, AccumulatorKind::Product, AccumulatorKind::Mean,
                 AccumulatorKind::Min, AccumulatorKind::Max},
                {});
  EXPECT_EQ(r.sum, 0.0);
  EXPECT_EQ(r.product, 1.0);
  EXPECT_FALSE(r.mean.has_value());
  EXPECT_FALSE(r.min.has_value());
  EXPECT_FALSE(r.max.has_value());
}

TEST(Accumulators, MinKeepsTheLaterOfEqualValues) {
  auto r = fold({AccumulatorKind::Min}, {atom("0"), atom("-0")});
  ASSERT_TRUE(r.min.has_value());
  // 0 and -0 compare equal, so only the sign bit shows which of them was kept.
  EXPECT_TRUE(std::signbit(*r.min));
}

// The leading -nan is held only until 3 replaces it in both extremes. The bare nan starts with
// neither a minus nor a digit, so it is not read as a number; -Infinity then lowers the minimum
// and leaves the maximum at 3.
TEST(Accumulators, NanGivesWayToTheNextNumber) {
  auto r = fold({AccumulatorKind::Min, AccumulatorKind::Max},
                {atom("-nan"), atom("3"), atom("nan"), atom("-Infinity")});
  EXPECT_EQ(r.min, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.max, 3.0);
}

// The skipped "x" must not enter the divisor: (2 + 4) / 2 is 3, where dividing by all three
// matches would give 2.
TEST(Accumulators, MeanAndProduct) {
  auto r = fold({AccumulatorKind::Mean, AccumulatorKind::Product},
                {atom("2"), atom("4"), str("x")});
  EXPECT_EQ(r.mean, 3.0);
  EXPECT_EQ(r.product, 8.0);
  EXPECT_EQ(r.agg_skipped, 1u);
}

// "a" and "b" both appear twice and "c" once, so two entries remain. The loop accepts them in
// either order.
TEST(Accumulators, ModeKeepsEveryTie) {
  auto r = fold({AccumulatorKind::Mode}, {str("a"), str("b"), str("b"), str("a"), str("c")});
  ASSERT_TRUE(r.mode.has_value());
  ASSERT_EQ(r.mode->size(), 2u);
  for (const auto& [value, count] : *r.mode) {
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(value == Value::string("a") || value == Value::string("b"));
  }
  auto empty = fold({AccumulatorKind::Mode}, {});
  // With no matches the mode is present but empty, unlike the mean or the extremes, which are
  // unset.
  ASSERT_TRUE(empty.mode.has_value());
  EXPECT_TRUE(empty.mode->empty());
}

// Seven events set six bits, because 1 and -2.5 are both of the number type.
TEST(Accumulators, TypesSeesEverySix) {
  auto r = fold({AccumulatorKind::Types},
                {atom("1"), atom("-2.5"), str("x"), container(ContainerKind::Array, nullptr),
                 container(ContainerKind::Object, nullptr), atom("null"), atom("true")});
  EXPECT_EQ(r.types, 0b111111);
}

TEST(Accumulators, ValueCountsBuildsContainers) {
  Value arr = Value::array({Value::number(Number::from_integer(1))});
  // The copy gives each event a Value of its own to point at, so the two arrays are equal in
  // content but are separate objects.
  Value arr2 = arr;
  auto r = fold({AccumulatorKind::ValueCounts},
                {container(ContainerKind::Array, &arr), container(ContainerKind::Array, &arr2),
                 str("\\u0061"), str("a")});
  ASSERT_TRUE(r.value_counts.has_value());
  // The equal arrays share one entry, and the escaped and the plain "a" share the other, each with
  // a count of two.
  ASSERT_EQ(r.value_counts->size(), 2u);
  for (const auto& [value, count] : *r.value_counts) EXPECT_EQ(count, 2u);
}

// Both kinds see the same three atoms, but only the first spec has its delivery flag set. The
// other one's queue stays empty while its count still reaches 2, since 1 and 1.0 are equal.
TEST(Accumulators, ValuesQueueOnlyWhenDelivering) {
  std::vector<std::vector<AccumulatorSpec>> per_query{
      {{AccumulatorKind::Values, true, false}, {AccumulatorKind::ValuesUnique, false, false}}};
  AccumulatorSink sink(per_query);
  for (std::string_view t : {"1", "1.0", "2"}) {
    MatchEvent e = atom(t);
    sink.accept(e);
  }
  const auto states = sink.states();
  EXPECT_EQ(states[0].queue.size(), 3u);
  EXPECT_TRUE(states[1].queue.empty());
  std::vector<ResultRecord> records(1);
  sink.snapshot(records, 42);
  EXPECT_EQ(records[0].values_count, 3u);
  EXPECT_EQ(records[0].values_unique_count, 2u);
  // The position handed to snapshot() is passed on to the record as it is.
  EXPECT_EQ(records[0].stopped_at, 42u);
  EXPECT_EQ(sink.recording_queries(), 1u);
}

TEST(Accumulators, OnlyTheQueriesOfTheEventReceiveIt) {
  std::vector<std::vector<AccumulatorSpec>> per_query{{{AccumulatorKind::Count}},
                                                      {{AccumulatorKind::Count}}};
  AccumulatorSink sink(per_query);
  // Bit 1 alone is set, so the second query counts the match and the first must stay at zero.
  MatchEvent e = atom("1", 0b10);
  EXPECT_TRUE(sink.accept(e));
  std::vector<ResultRecord> records(2);
  sink.snapshot(records, std::nullopt);
  EXPECT_EQ(records[0].count, 0u);
  EXPECT_EQ(records[1].count, 1u);
}

// Query 0 only asks whether a match exists, query 1 also counts, and query 2 has no accumulators.
// After a match for the first two, only bit 0 is satisfied: a count can still change with later
// matches. reset() must clear that state again.
TEST(Accumulators, ExistsOnlyQueriesAreSatisfiedOnceMatched) {
  std::vector<std::vector<AccumulatorSpec>> per_query{
      {{AccumulatorKind::Exists}}, {{AccumulatorKind::Exists}, {AccumulatorKind::Count}}, {}};
  AccumulatorSink sink(per_query);
  EXPECT_EQ(sink.satisfied_queries(), 0u);
  MatchEvent e = atom("1", 0b011);
  sink.accept(e);
  EXPECT_EQ(sink.satisfied_queries(), 0b001u);
  sink.reset();
  EXPECT_EQ(sink.satisfied_queries(), 0u);
}

// Atoms and strings follow different rules: -Infinity is a number as an atom, while the strings
// "NaN" and "inf" are refused. Strings may also have a leading plus, a bare leading or trailing
// point and Unicode spaces around them. The literal before the 7 is split because a hex escape
// would otherwise take the digit in.
TEST(NumericCoercion, AtomsAndStrings) {
  struct Case { std::string_view text; bool is_string; std::optional<double> expected; };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"12", false, 12.0},       {"-0.5e1", false, -5.0},   {"1e400", false, inf},
      {"1e-400", false, 0.0},    {"true", false, {}},       {"null", false, {}},
      {"1.2.3", false, {}},      {"-Infinity", false, -inf}, {"12abc", false, {}},
      {"12.5", true, 12.5},      {" 3 ", true, 3.0},        {"+1", true, 1.0},
      {".5", true, 0.5},         {"1e3", true, 1000.0},     {"NaN", true, {}},
      {"inf", true, {}},         {"", true, {}},            {"12abc", true, {}},
      {"\xE2\x80\x83" "7\xE3\x80\x80", true, 7.0},          {"1\xFF", true, {}},
      {"5.", true, 5.0},         {"-", true, {}},           {"1e", true, {}},
  };
  for (const Case& c : cases) {
    const auto got = c.is_string ? string_as_number(c.text) : atom_as_number(c.text);
    EXPECT_EQ(got, c.expected) << c.text;
  }
  // NaN is unequal even to itself, so this case cannot go through the table's EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*atom_as_number("-nan")));
}

// Built values follow the same coercion as matched text: a string that reads as a number becomes
// one, and a boolean, an array or other text gives no number.
TEST(NumericStreams, ValuesBecomeDoublesOrSkipped) {
  EXPECT_EQ(stream_value_as_number(Value::number(Number::from_integer(1))), 1.0);
  EXPECT_EQ(stream_value_as_number(Value::string("2.5")), 2.5);
  EXPECT_EQ(stream_value_as_number(Value::string("x")), std::nullopt);
  EXPECT_EQ(stream_value_as_number(Value::array({})), std::nullopt);
  EXPECT_EQ(stream_value_as_number(Value::boolean(true)), std::nullopt);
}

}  // namespace
}  // namespace jolvan

namespace jolvan {
namespace {

// The sink of one query carrying `kinds`; `keeps_numbers` as the later piece of a merge has it.
AccumulatorSink sink_of(const std::vector<AccumulatorKind>& kinds, bool keeps_numbers) {
  std::vector<AccumulatorSpec> specs;
  // The delivery flag is on here, so the value kinds fill their queues and a test can compare the
  // streams as well as the records.
  for (AccumulatorKind k : kinds) specs.push_back({k, true, false});
  AccumulatorSink sink(std::vector<std::vector<AccumulatorSpec>>{specs});
  for (AccumulatorState& state : sink.states()) state.keeps_numbers = keeps_numbers;
  return sink;
}

// Doubles are written as their bit patterns, so that 0 and -0 differ and a NaN equals the same
// NaN; an unset one becomes a dash. The record must come from a query with ValueCounts and Mode,
// whose results are read without a test for presence.
std::string bits_of(const ResultRecord& r) {
  std::string out;
  for (const std::optional<double>& x : {r.min, r.max, r.sum, r.mean, r.product}) {
    out += x ? std::to_string(std::bit_cast<std::uint64_t>(*x)) : "-";
    out += ' ';
  }
  out += std::to_string(r.agg_skipped) + " " + std::to_string(r.count.value_or(0)) + " " +
         std::to_string(r.count_unique.value_or(0)) + " " +
         std::to_string(r.values_unique_count.value_or(0)) + " types " +
         std::to_string(r.types.value_or(0)) + " counts";
  // Entries are written in the order they are stored, so a changed order fails the comparison too.
  // Values that are not numbers appear as -1.
  for (const auto& [value, count] : *r.value_counts) {
    out += " " + std::to_string(value.type() == JsonType::Number ? to_double(value.as_number()) : -1.0) +
           ":" + std::to_string(count);
  }
  out += " mode";
  for (const auto& [value, count] : *r.mode) out += " " + std::to_string(count);
  return out;
}

// The text between the quotes, as a view into `quoted` (an event holds a view, so the text it
// points into must outlive it).
std::string_view quoted_body(const std::string& quoted) {
  // `quoted` must hold both quotes, since the length is reduced by two.
  return std::string_view(quoted).substr(1, quoted.size() - 2);
}

// Merging the accumulators of two consecutive pieces gives the accumulators of the whole, to
// the bit: extremes with NaN, signed zeros and ties, sums whose value depends on their order,
// and value counts in order of first appearance. Every split point of every sequence.
TEST(AccumulatorMerge, EverySplitGivesTheWholeScan) {
  // The order matters below: ValuesUnique stands at index 7, and the queue checks pick its state
  // by that number.
  const std::vector<AccumulatorKind> kinds = {
      AccumulatorKind::Min,   AccumulatorKind::Max,         AccumulatorKind::Sum,
      AccumulatorKind::Mean,  AccumulatorKind::Product,     AccumulatorKind::Count,
      AccumulatorKind::CountUnique, AccumulatorKind::ValuesUnique, AccumulatorKind::Types,
      AccumulatorKind::ValueCounts, AccumulatorKind::Mode};
  // The fourth sequence shows why order matters. Added from left to right, 1e16 absorbs the small
  // sums and each 1 after it, and -1e16 brings the total to 0. Cut after 1e16, the later piece
  // alone sums to 2 - 1e16, and adding the two subtotals would give 2.
  const std::vector<std::vector<std::string>> sequences = {
      {"0", "-0", "0", "-0"},
      {"-nan", "3", "-nan", "1e17", "0.1", "-1e17", "0.1"},
      {"-nan", "-nan"},
      {"0.1", "0.2", "0.3", "1e16", "1", "1", "-1e16", "\"x\"", "true"},
      {"5", "2", "5", "2", "7", "-Infinity", "2"},
  };
  for (const std::vector<std::string>& sequence : sequences) {
    AccumulatorSink whole = sink_of(kinds, false);
    for (const std::string& text : sequence) {
      MatchEvent event = text.front() == '"' ? str(quoted_body(text)) : atom(text);
      whole.accept(event);
    }
    std::vector<ResultRecord> expected(1);
    whole.snapshot(expected, std::nullopt);
    // Both ends are included, so an empty earlier piece and an empty later piece are merged as
    // well.
    for (std::size_t cut = 0; cut <= sequence.size(); ++cut) {
      AccumulatorSink earlier = sink_of(kinds, false);
      AccumulatorSink later = sink_of(kinds, true);
      for (std::size_t i = 0; i < sequence.size(); ++i) {
        const std::string& text = sequence[i];
        MatchEvent event = text.front() == '"' ? str(quoted_body(text)) : atom(text);
        (i < cut ? earlier : later).accept(event);
      }
      // Each piece has found its unique values on its own, so repeats across the cut must go
      // before the queues are joined. For 5, 2 | 5, 2, 7, -Infinity, 2 the later queue keeps only
      // 7 and -Infinity, and the joined stream is 5, 2, 7, -Infinity.
      for (std::size_t s = 0; s < later.states().size(); ++s) {
        drop_values_seen_earlier(later.states()[s], earlier.states()[s]);
      }
      // The streams are joined from copies before the states are merged, while each queue still
      // holds its own piece.
      std::vector<Value> stream = values_of(earlier.states()[7].queue);
      for (Value& value : values_of(later.states()[7].queue)) stream.push_back(std::move(value));
      // The earlier state takes in the later one, so the merged record is read from the earlier
      // sink.
      for (std::size_t s = 0; s < later.states().size(); ++s) {
        merge_later_state(earlier.states()[s], later.states()[s]);
      }
      std::vector<ResultRecord> merged(1);
      earlier.snapshot(merged, std::nullopt);
      EXPECT_EQ(bits_of(merged[0]), bits_of(expected[0])) << "cut " << cut;
      EXPECT_EQ(stream, values_of(whole.states()[7].queue)) << "cut " << cut;
    }
  }
}

TEST(AccumulatorMerge, ValueCountsKeepFirstAppearanceOrder) {
  const ResultRecord r = fold({AccumulatorKind::ValueCounts, AccumulatorKind::Mode},
                              {atom("3"), atom("1"), atom("3"), atom("2"), atom("1"), atom("1.0")});
  std::vector<std::pair<double, std::uint64_t>> counts;
  for (const auto& [value, count] : *r.value_counts) counts.emplace_back(to_double(value.as_number()), count);
  // Sorting by value or by count would give another order: 3 comes first because it was seen
  // first, though 1 has the higher count. The final 1.0 adds to the entry for 1 and makes it 3.
  EXPECT_EQ(counts, (std::vector<std::pair<double, std::uint64_t>>{{3, 2}, {1, 3}, {2, 1}}));
  ASSERT_EQ(r.mode->size(), 1u);
  EXPECT_EQ(to_double(r.mode->front().first.as_number()), 1.0);
}

}  // namespace
}  // namespace jolvan
