// Accumulators look matched scalars up by their raw text and read integers straight from the
// atom; every result must be what building each matched value first gave: a reference sink
// that builds every value, keeps default-hashed absl tables and converts numbers through the
// whole-text conversion runs beside the real accumulators over the corpus and tricky fixtures.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "accumulate/accumulator.h"
#include "dfa_core/dfa.h"
#include "engine/engine.h"
#include "text/ascii.h"
#include "values/numeric_coercion.h"
#include "support/memory_reader.h"
#include "support/scan_harness.h"
#include "support/test_data.h"

namespace jolvan {
namespace {

using testing::data_path;
using testing::read_file;
using testing::render_value;

// The accumulator rules with every matched value built first.
class ReferenceSink final : public MatchSink {
 public:
  bool accept(MatchEvent& event) override {
    // A container event may come without its value; there is nothing to record then, and returning
    // true lets the scan go on.
    if (event.kind == MatchedKind::Container && event.value == nullptr) return true;
    const Value value = event.kind == MatchedKind::Container ? *event.value
                        : event.kind == MatchedKind::String
                            ? Value::string(decode_string(event.text))
                            : read_atom(event.text);
    distinct.insert(value);
    ++counts[value];
    values.push_back(value);
    // insert() reports true only for the first of equal values, so this list keeps first
    // appearances in match order.
    if (seen.insert(value).second) unique_values.push_back(value);
    if (const std::optional<double> x = as_number(event)) {
      // The negated test lets a number replace an equal one, so -0 after 0 is kept, and lets any
      // number replace a held NaN, because NaN < 3 is false. A NaN is taken only as the first
      // number. The maximum mirrors this.
      if (!has_number || !(min < *x || std::isnan(*x))) min = *x;
      if (!has_number || !(max > *x || std::isnan(*x))) max = *x;
      has_number = true;
      // Adding in match order matters, as the result is compared bit for bit and floating-point
      // sums depend on their order.
      sum += *x;
      product *= *x;
      ++numbers;
    } else {
      // Containers, booleans, nulls and texts that do not read as numbers all count as skipped.
      ++skipped;
    }
    return true;
  }

  absl::flat_hash_set<Value> distinct;
  absl::flat_hash_map<Value, std::uint64_t> counts;
  std::vector<Value> values;
  std::vector<Value> unique_values;
  absl::flat_hash_set<Value> seen;
  bool has_number = false;
  double min = 0, max = 0, sum = 0, product = 1;
  std::uint64_t numbers = 0, skipped = 0;

 private:
  // Atoms through the whole-text conversion only, as before integers had a path of their own.
  static std::optional<double> as_number(const MatchEvent& event) {
    if (event.kind == MatchedKind::String) return string_as_number(event.text);
    if (event.kind != MatchedKind::Atom || event.text.empty()) return std::nullopt;
    if (!(event.text.front() == '-' || is_ascii_digit(event.text.front()))) return std::nullopt;
    // A leading digit is not enough: 1.2.3 gets this far, is no float literal and so gives no
    // number.
    if (!is_float_literal(event.text)) return std::nullopt;
    return text_to_double(event.text);
  }
};

constexpr AccumulatorKind kKinds[] = {
    AccumulatorKind::CountUnique, AccumulatorKind::ValueCounts, AccumulatorKind::Values,
    AccumulatorKind::ValuesUnique, AccumulatorKind::Min, AccumulatorKind::Max,
    AccumulatorKind::Sum, AccumulatorKind::Mean, AccumulatorKind::Product,
    AccumulatorKind::Mode};

// Every value at every depth of each document (nested containers inside a matched one are
// delivered with it, their scalars on their own).
constexpr std::string_view kEverything = "(*|[*])*";

// Scans `document` with `sink`; the engine returned owns the sink.
std::unique_ptr<Engine> scan(std::string_view document, std::unique_ptr<MatchSink> sink,
                             std::uint64_t recording) {
  auto automata = compile_queries(std::vector<std::string>{std::string(kEverything)});
  EXPECT_TRUE(automata);
  DriverSetup setup;
  setup.query_count = 1;
  setup.recording_queries = recording;
  // The sink moves into the driver and then the engine, so a caller's reference to it is valid
  // only while the returned engine lives.
  setup.sink = std::move(sink);
  std::vector<Driver> drivers;
  drivers.push_back(*Driver::create(
      std::make_shared<const QueryAutomaton>(std::move((*automata)[0])), std::move(setup)));
  auto engine = std::make_unique<Engine>(std::move(drivers),
                                         EngineOptions{RunMode::Batched, nullptr, {}});
  // The reader hands out the document in buffers of 65,536 bytes, so a larger file also tests
  // values that cross a buffer boundary.
  MemoryReader reader = MemoryReader::with_buffer_size(document, 1 << 16);
  for (;;) {
    auto buffer = reader.next();
    EXPECT_TRUE(buffer);
    // An empty buffer marks the end of the input.
    if (!buffer || buffer->empty()) break;
    engine->scan(*buffer);
    EXPECT_FALSE(engine->take_error());
    // The engine moves past a buffer once it is scanned, and before the reader supplies the next
    // one.
    engine->advance(buffer->size());
  }
  // The end of the input is reported once, after the last buffer, and must be accepted as
  // complete.
  EXPECT_TRUE(engine->finish_end_of_input());
  return engine;
}

// Comparing bits tells 0 from -0 and lets a NaN match itself, neither of which == does.
bool same_double(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The queue comes by value because take() needs one it may change; the sink's own queue is left
// alone.
void expect_same_values(ValueQueue queue, const std::vector<Value>& expected) {
  std::vector<Value> got;
  for (std::size_t i = 0; i < queue.size(); ++i) got.push_back(to_value(queue.take(i)));
  ASSERT_EQ(got.size(), expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    // Rendered, so that a number kept in another form (integer or text) shows too.
    ASSERT_EQ(render_value(got[i]), render_value(expected[i])) << "value " << i;
    ASSERT_EQ(got[i].type(), expected[i].type()) << "value " << i;
  }
}

void expect_same_results(std::string_view document) {
  std::vector<AccumulatorSpec> specs;
  for (AccumulatorKind kind : kKinds) specs.push_back({kind, true, false});
  const std::vector<std::vector<AccumulatorSpec>> per_query{specs};
  auto owned = std::make_unique<AccumulatorSink>(per_query);
  // The reference is taken before the pointer moves away. The object itself stays where it is, so
  // its results can be read after the scan.
  AccumulatorSink& sink = *owned;
  auto reference_owned = std::make_unique<ReferenceSink>();
  ReferenceSink& reference = *reference_owned;
  // Both engines are kept in locals to the end of the function, because they own the sinks that
  // the two references point to.
  const auto engine = scan(document, std::move(owned), 1);
  const auto reference_engine = scan(document, std::move(reference_owned), 1);
  // A document that matched nothing would make the comparisons below pass without testing
  // anything.
  ASSERT_FALSE(reference.values.empty());

  std::vector<ResultRecord> records(1);
  sink.snapshot(records, std::nullopt);
  const ResultRecord& got = records[0];
  EXPECT_EQ(got.count_unique, reference.distinct.size());
  ASSERT_TRUE(got.value_counts);
  // Equal sizes plus a successful lookup of each entry prove the two maps equal, whatever order
  // they iterate in.
  EXPECT_EQ(got.value_counts->size(), reference.counts.size());
  for (const auto& [value, count] : *got.value_counts) {
    const auto found = reference.counts.find(value);
    ASSERT_NE(found, reference.counts.end()) << render_value(value);
    EXPECT_EQ(count, found->second) << render_value(value);
  }
  // The mode must be exactly the set of values with the highest count: each entry has that count,
  // and there are as many entries as the reference has values reaching it.
  std::uint64_t top = 0;
  for (const auto& [value, count] : reference.counts) top = std::max(top, count);
  ASSERT_TRUE(got.mode);
  for (const auto& [value, count] : *got.mode) EXPECT_EQ(count, top);
  EXPECT_EQ(got.mode->size(), static_cast<std::size_t>(std::count_if(
      reference.counts.begin(), reference.counts.end(),
      [&](const auto& entry) { return entry.second == top; })));
  EXPECT_EQ(got.values_unique_count, reference.unique_values.size());

  for (const AccumulatorState& state : sink.states()) {
    if (state.kind == AccumulatorKind::Values) expect_same_values(state.queue, reference.values);
    if (state.kind == AccumulatorKind::ValuesUnique) {
      expect_same_values(state.queue, reference.unique_values);
    }
  }

  EXPECT_EQ(got.min.has_value(), reference.has_number);
  // Without numbers the reference extremes are just their initial zeros and the mean would divide
  // by zero, so these are compared only if a number was seen. Sum and product are compared in any
  // case, as both sides then hold 0 and 1.
  if (reference.has_number) {
    EXPECT_TRUE(same_double(*got.min, reference.min)) << *got.min << " " << reference.min;
    EXPECT_TRUE(same_double(*got.max, reference.max)) << *got.max << " " << reference.max;
    EXPECT_TRUE(same_double(*got.mean, reference.sum / static_cast<double>(reference.numbers)));
  }
  EXPECT_TRUE(same_double(*got.sum, reference.sum)) << *got.sum << " " << reference.sum;
  EXPECT_TRUE(same_double(*got.product, reference.product));
  EXPECT_EQ(got.agg_skipped, reference.skipped);
}

class CorpusFile : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusFile, GivesTheResultsOfBuiltValues) {
  expect_same_results(read_file(data_path("corpus/" + GetParam())));
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusFile,
                         ::testing::Values("amazon_cellphones.ndjson", "canada.json",
                                           "citm_catalog.json", "github_events.json",
                                           "numbers.json", "twitter.json"));

TEST(TrickyScalars, GiveTheResultsOfBuiltValues) {
  // Each line repeats values in other spellings: escaped and plain strings, invalid UTF-8,
  // numbers equal by value, integers around the 64-bit and double limits, number-like strings.
  const std::string document =
      "[\"a\",\"\\u0061\",\"a\",\"caf\xC3\xA9\",\"caf\\u00e9\",\"\xFF\",\"\xEF\xBF\xBD\","
      "\"\\ud83d\",\"\xC3\",\"\xED\xA0\x80\",\"\\ud83d\\ude00\",\"\xF0\x9F\x98\x80\",\"\\x41\","
      "\"41\",\"a\\\\\",\"a long string that needs the heap to be held\","
      "\"a long string that needs the heap to be held\\u0021\","
      "\"a long string that needs the heap to be held!\"]\n"
      "[1,1.0,1e0,10e-1,0.1e1,001,-0,0,0.0,-0.0,0e5,1.5,15e-1,0.1,0.10000000000000001,"
      "9223372036854775807,9223372036854775808,-9223372036854775808,-9223372036854775809,"
      "18446744073709551615,18446744073709551616,9999999999999999999,10000000000000000000,"
      "9007199254740993,9007199254740992,9007199254740993.0,-9007199254740993,"
      "123456789012345678901234567890,0000000000000000000001,1e400,-1e400,1e-400]\n"
      "[\"1\",\"1.0\",\" 3 \",\"+1\",\".5\",\"1e3\",\"NaN\",\"inf\",\"\",\"12abc\","
      "\"9007199254740993\",\"-0\"]\n"
      "[true,false,null,tru,fals,nullx,-,1.2.3,12abc,-nan,-Infinity,nan]\n"
      "{\"k\":[{\"b\":1,\"a\":2},{\"a\":2.0,\"b\":1e0},[1,\"1\"],[1.0,\"\\u0031\"]]}\n";
  expect_same_results(document);
}

TEST(IntegerAtoms, ConvertLikeTheWholeTextConversion) {
  // Every integer of up to 19 digits near the places where doubles lose integers, and random
  // ones, must give the correctly rounded double of their text, bit for bit.
  std::vector<std::string> atoms;
  // The bases are two powers around which doubles start to skip integers, the first value beyond
  // the signed 64-bit range, and the largest number of 19 digits.
  for (std::uint64_t base : {std::uint64_t{1} << 53, std::uint64_t{1} << 54, std::uint64_t{1} << 63,
                             std::uint64_t{9'999'999'999'999'999'999u}}) {
    for (std::uint64_t delta = 0; delta < 600; ++delta) {
      atoms.push_back(std::to_string(base - delta));
      // The upper bound keeps the atoms within 19 digits; from the last base only a delta of 0
      // passes it.
      if (base + delta >= base && base + delta <= 9'999'999'999'999'999'999u) {
        atoms.push_back(std::to_string(base + delta));
      }
    }
  }
  // A fixed start makes each run test the same atoms. It must not be zero, since the shifts and
  // xors below would then give zero forever.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 20000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    // The remainder is taken before the shift, so the number first gets at most 19 digits.
    // Shifting by 0 to 63 bits then varies its length, down to a lone 0 or 1.
    atoms.push_back(std::to_string(state % 10'000'000'000'000'000'000u >> (i % 64)));
  }
  for (const std::string& magnitude : atoms) {
    // The two leading zeros make the text longer than 19 characters without changing the value, so
    // length alone must not decide the result.
    for (const std::string& atom : {magnitude, "-" + magnitude, "00" + magnitude}) {
      const std::optional<double> fast = atom_as_number(atom);
      ASSERT_TRUE(fast) << atom;
      ASSERT_TRUE(same_double(*fast, text_to_double(atom))) << atom;
    }
  }
  // An integer has no negative zero, so the sign has to survive in the double, whose sign bit
  // same_double() compares.
  EXPECT_TRUE(same_double(*atom_as_number("-0"), -0.0));
  EXPECT_TRUE(same_double(*atom_as_number("-000"), -0.0));
}

}  // namespace
}  // namespace jolvan
