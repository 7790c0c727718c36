// The stage-2 walker through the engine: what each query matches, in which order, with which
// member names; skipping; nested captures; structural errors with their messages and
// positions; limits, stops and the settled rule; and the hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine.h"
#include "support/scan_harness.h"

namespace jolvan {
namespace {

using testing::atom;
using testing::container;
using testing::LoggedMatch;
using testing::named;
using testing::scan_whole;
using testing::ScanOutcome;
using testing::ScanSetup;
using testing::str;

// One document with its queries. Bit i of `recording` has query i build the content of the
// containers it matches, and `expected` lists the matches in order of delivery.
struct MatchCase {
  std::string name;
  std::string document;
  std::vector<std::string> queries;
  std::uint64_t recording;
  std::vector<LoggedMatch> expected;
};

TEST(Walker, MatchesAndTheirOrder) {
  // The second argument of atom, str and container is the mask of matching queries, bit i for
  // query i. With queries a and a.b on {"a":{"b":1}}, the scalar comes first with mask 2, because
  // the object of query a (mask 1) is complete only at its closing bracket. A container is written
  // with its content if recorded, and as a bare "object" or "array" otherwise.
  const MatchCase cases[] = {
      {"skips the container under another key", R"({"a": {"b": 1}, "c": 2})", {"c"}, 0,
       {atom("2")}},
      {"brackets inside strings do not disturb skipping", R"([{"x": "]}"}, 3])", {"[1]"}, 0,
       {atom("3")}},
      {"brackets in a string inside a skipped array", R"({"s": ["[[", "}", {"q": "]"}], "t": 5})",
       {"t"}, 0, {atom("5")}},
      {"NDJSON records each start from the start state", "{\"a\":1}\n{\"a\":2}\n", {"a"}, 0,
       {atom("1"), atom("2")}},
      {"commas between top-level values are ignored", R"({"a":1},{"a":2})", {"a"}, 0,
       {atom("1"), atom("2")}},
      {"concatenated documents without separators", R"({"a":1}{"a":2}[3])", {"a"}, 0,
       {atom("1"), atom("2")}},
      {"a missing colon still gives the key's value", R"({"a" 1})", {"a"}, 0, {atom("1")}},
      {"atoms lose trailing whitespace", "[1 , true\t,null\r\n, -2.5e3 ]", {"[*]"}, 0,
       {atom("1"), atom("true"), atom("null"), atom("-2.5e3")}},
      {"malformed atoms are delivered as written", "[tru, nul, 1.2.3, -]", {"[*]"}, 0,
       {atom("tru"), atom("nul"), atom("1.2.3"), atom("-")}},
      {"strings stay raw", R"({"a": "x\"y\\", "b": "\u00e9"})", {"*"}, 0,
       {str(R"(x\"y\\)"), str(R"(\u00e9)")}},
      {"index steps", R"({"a":[10,20]})", {"a[0]"}, 0, {atom("10")}},
      {"range from", R"({"a":[10,20,30]})", {"a[1:]"}, 0, {atom("20"), atom("30")}},
      {"an index past the end matches nothing", R"({"a":[10,20]})", {"a[5]"}, 0, {}},
      {"member wildcard selects members only", R"({"a":{"x":1}} {"a":[1]})", {"a.*"}, 0,
       {atom("1")}},
      {"element wildcard selects elements only", R"({"a":{"x":1}} {"a":[7]})", {"a[*]"}, 0,
       {atom("7")}},
      {"elements after a nested container keep their index", R"([[1,2],{"k":[3]},"s",4])",
       {"[3]"}, 0, {atom("4")}},
      {"containers complete at their closing bracket", R"({"a": [1, [2, 3], 4]})", {"a[*]"}, 1,
       {atom("1"), container("array:[2,3]"), atom("4")}},
      {"a matched container without recording has no content", R"({"a": {"b": [1]}})", {"a"},
       0, {container("object")}},
      {"the root query matches each top-level value", "{\"a\":1}\n[2]\n", {""}, 1,
       {container("object:{\"a\":1}"), container("array:[2]")}},
      {"a scalar inside a matched container comes first", R"({"a":{"b":1}})", {"a", "a.b"}, 1,
       {atom("1", 2), container("object:{\"b\":1}", 1)}},
      {"nested matches of one query open no second capture", R"({"a":{"a":{"a":1}}})", {"a*"},
       1, {atom("1"), container("object:{\"a\":{\"a\":{\"a\":1}}}")}},
      {"one value matched by two queries is delivered once with both bits", R"({"a":5})",
       {"a", "*"}, 0, {atom("5", 3)}},
      {"keys with escapes are decoded before they are looked up",
       R"({"\u0061": 1, "a": 2, "\\u0061": 3})", {"a"}, 0, {atom("1"), atom("2")}},
      {"escaped non-ASCII keys match their name", R"({"caf\u00e9": 1, "caf\u00E9s": 2})",
       {"café"}, 0, {atom("1")}},
      {"an escaped slash matches a quoted name", R"({"a\/b": {"c": 2}, "a/b": {"c": 3}})",
       {"\"a/b\".c"}, 0, {atom("2"), atom("3")}},
      {"escapes anywhere in a long key",
       R"({"a_long_key_of_many_bytes\u00e9": 1, "a long\tkey": 2})",
       {"a_long_key_of_many_bytes\u00e9", "*"}, 0, {atom("1", 3), atom("2", 2)}},
      {"surrogate pairs in keys decode to their code point", R"({"\ud83d\ude00": 4})",
       {"\U0001F600"}, 0, {atom("4")}},
      {"deep skipping over many blocks",
       "{\"skip\": " + std::string(300, '[') + std::string(300, ']') + ", \"k\": \"v\"}", {"k"},
       0, {str("v")}},
      {"duplicate keys deliver each value", R"({"a":1,"a":2})", {"a"}, 0,
       {atom("1"), atom("2")}},
      {"recording keeps escapes for the value model", R"({"a":{"k\"":"\u0041"}})", {"a"}, 1,
       {container("object:{\"k\"\":\"A\"}")}},
      {"empty containers", R"({"a":{},"b":[]})", {"*"}, 1,
       {container("object:{}"), container("array:[]")}},
      {"whitespace only input", " \n\t ", {"a"}, 0, {}},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSetup setup;
    setup.queries = c.queries;
    setup.recording = c.recording;
    const ScanOutcome outcome = scan_whole(setup, c.document);
    // The streamed part is evaluated only when the expectation fails, that is, when there is an
    // error to dereference.
    EXPECT_FALSE(outcome.error) << outcome.error->message();
    // Compares the vectors as a whole, so an extra, missing or reordered match fails just as a
    // wrong value does.
    EXPECT_EQ(outcome.matches, c.expected);
  }
}

TEST(Walker, MemberNamesWhenKept) {
  ScanSetup setup;
  setup.queries = {"a.*", "[*]"};
  // Both bits set: the containers matched by either query are built.
  setup.recording = 3;
  // Only query 0, a.*, keeps member names.
  setup.member_names = 1;
  const ScanOutcome outcome =
      scan_whole(setup, R"({"a": {"k": 1, "m": [2], "e\"sc": "s"}} ["x"])");
  ASSERT_FALSE(outcome.error);
  // Names are kept raw, as the key e\"sc shows: its backslash is still there, although keys are
  // decoded for matching.
  const std::vector<LoggedMatch> expected = {
      named(atom("1"), "k"),
      named(container("array:[2]"), "m"),
      named(str("s"), R"(e\"sc)"),
      str("x", 2),  // an array element has no member name
  };
  EXPECT_EQ(outcome.matches, expected);
}

TEST(Walker, MemberNamesAreAbsentWhenNotNeeded) {
  ScanSetup setup;
  setup.queries = {"a"};
  const ScanOutcome outcome = scan_whole(setup, R"({"a": 1})");
  // Fatal, since the next line reads element 0.
  ASSERT_EQ(outcome.matches.size(), 1u);
  EXPECT_FALSE(outcome.matches[0].member);
}

// One malformed document and the single error it must give. `position` is a byte offset from the
// start of the input.
struct ErrorCase {
  std::string document;
  ScanErrorKind kind;
  std::string message;
  std::uint64_t position;
};

TEST(Walker, StructuralErrors) {
  // An offending token is reported at its first byte, so the atom in {"a":1} 42 is at 8. Input
  // that ends too early is reported at its length: {"a": [1, 2 has 11 bytes, hence 11. An atom at
  // top level stays AtomAtTopLevel at its own start even where the input ends right after it, as
  // with tru.
  const ErrorCase cases[] = {
      {"42", ScanErrorKind::AtomAtTopLevel, "atom outside any container", 0},
      {"  true ", ScanErrorKind::AtomAtTopLevel, "atom outside any container", 2},
      {R"({"a":1} 42)", ScanErrorKind::AtomAtTopLevel, "atom outside any container", 8},
      {R"("x")", ScanErrorKind::StringAtTopLevel, "string outside any container", 0},
      {R"([1] "x" [2])", ScanErrorKind::StringAtTopLevel, "string outside any container", 4},
      {":", ScanErrorKind::ColonAtTopLevel, "':' outside any container", 0},
      {"]", ScanErrorKind::UnmatchedClose, "closing bracket with no matching open", 0},
      {"[]]", ScanErrorKind::UnmatchedClose, "closing bracket with no matching open", 2},
      {"[}", ScanErrorKind::MismatchedClose, "'}' closes a container of the other kind", 1},
      {"{]", ScanErrorKind::MismatchedClose, "']' closes a container of the other kind", 1},
      {"[x]", ScanErrorKind::UnexpectedByte,
       "expected a structural byte in the index, found 'x' (0x78)", 1},
      {"[1,\xC3\xA9]", ScanErrorKind::UnexpectedByte,
       "expected a structural byte in the index, found '\xC3\x83' (0xc3)", 3},
      {"[\x0C]", ScanErrorKind::UnexpectedByte,
       "expected a structural byte in the index, found '\\u{c}' (0x0c)", 1},
      {"{\"a\": [1, 2", ScanErrorKind::UnclosedContainers,
       "input ended with 2 containers still open", 11},
      {"[1", ScanErrorKind::UnclosedContainers, "input ended with 1 container still open", 2},
      {"[", ScanErrorKind::UnclosedContainers, "input ended with 1 container still open", 1},
      // Containers opened inside a skipped one count like any other.
      {std::string(1000, '['), ScanErrorKind::UnclosedContainers,
       "input ended with 1000 containers still open", 1000},
      {"{\"b\": [[{\"c\": [", ScanErrorKind::UnclosedContainers,
       "input ended with 5 containers still open", 15},
      {"{\"a\": [[{\"c\": [", ScanErrorKind::UnclosedContainers,
       "input ended with 5 containers still open", 15},
      {"{\"b\": [[]], \"a\": [", ScanErrorKind::UnclosedContainers,
       "input ended with 2 containers still open", 18},
      {"{\"a\": \"x", ScanErrorKind::UnterminatedString,
       "input ended while a string was still open", 8},
      {"[\"a\\\"", ScanErrorKind::UnterminatedString,
       "input ended while a string was still open", 5},
      {"\"abc", ScanErrorKind::UnterminatedString, "input ended while a string was still open",
       4},
      {"tru", ScanErrorKind::AtomAtTopLevel, "atom outside any container", 0},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.document);
    ScanSetup setup;
    // With the query a, a container under key b is skipped while one under a is walked. The pairs
    // of cases that differ only in that key check that both ways count open containers alike.
    setup.queries = {"a"};
    const ScanOutcome outcome = scan_whole(setup, c.document);
    // Fatal, because the lines below dereference the error.
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(outcome.error->kind, c.kind);
    EXPECT_EQ(outcome.error->message(), c.message);
    EXPECT_EQ(outcome.error->position, c.position);
  }
}

TEST(Walker, OnlyTheFirstErrorIsKeptAndNothingIsDeliveredAfterIt) {
  ScanSetup setup;
  setup.queries = {"[*]"};
  // The stray bracket at offset 4 is the error to keep. The colon after it would be an error of
  // its own, and [2] and [3] would be matches, so scanning on would show in either result.
  const ScanOutcome outcome = scan_whole(setup, "[1] ] [2] : [3]");
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(outcome.error->kind, ScanErrorKind::UnmatchedClose);
  EXPECT_EQ(outcome.error->position, 4u);
  EXPECT_EQ(outcome.matches, std::vector<LoggedMatch>{atom("1")});
}

TEST(Walker, TokensCarriedAcrossBuffersFollowTheStateAtTheirStart) {
  const std::string key(100, 'k');
  const std::string value(150, 'v');
  const std::string number(70, '9');
  // Both members share one key, so the walker has to tell by its state, not by the text, which
  // carried string is a key and which a value. The document has 436 bytes.
  const std::string document =
      "{\"" + key + "\": \"" + value + "\", \"" + key + "\": [" + number + "]}";
  ScanSetup setup;
  // Query 0 matches the string and the array, query 1 the number inside the array. The number
  // comes before the array, which is complete only at its bracket and has no content because
  // nothing is recorded.
  setup.queries = {key, key + "[0]"};
  const std::vector<LoggedMatch> expected = {str(value, 1), atom(number, 2),
                                             container("array", 1)};
  // At size 1 each token spans as many buffers as it has bytes; 63, 64 and 65 put the buffer ends
  // around a block; 1000 holds the whole document, so nothing is carried.
  for (const std::size_t size : {1u, 7u, 16u, 63u, 64u, 65u, 1000u}) {
    SCOPED_TRACE(size);
    MemoryReader reader = MemoryReader::with_buffer_size(document, size);
    const ScanOutcome outcome = testing::scan_reader(setup, reader);
    EXPECT_FALSE(outcome.error);
    EXPECT_EQ(outcome.matches, expected);
  }
}

TEST(Walker, ATokenMayNotGrowPastTheLimitAcrossBuffers) {
  ScanSetup setup;
  setup.queries = {"[0]"};
  const std::size_t mebibyte = 1'048'576;

  // Exactly at the limit: delivered whole.
  const std::string fits = "[\"" + std::string(kMaxTokenBytes, 'x') + "\"]";
  // Buffers of 1 MiB make the string, far longer than that, cross many of them, so its length is
  // added up as it is carried.
  MemoryReader fits_reader = MemoryReader::with_buffer_size(fits, mebibyte);
  const ScanOutcome delivered = testing::scan_reader(setup, fits_reader);
  EXPECT_FALSE(delivered.error);
  ASSERT_EQ(delivered.matches.size(), 1u);
  // The log writes a string as "string:" and its bytes without the quotes, so the limit applies to
  // the content alone.
  EXPECT_EQ(delivered.matches[0].what.size(), std::string("string:").size() + kMaxTokenBytes);

  // One byte more: the block whose bytes would pass the limit reports it at its start.
  const std::string too_long = "[\"" + std::string(kMaxTokenBytes + 1, 'x') + "\"]";
  MemoryReader long_reader = MemoryReader::with_buffer_size(too_long, mebibyte);
  const ScanOutcome failed = testing::scan_reader(setup, long_reader);
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->kind, ScanErrorKind::TokenTooLong);
  EXPECT_EQ(failed.error->message(), "a single token exceeded the 67108864-byte limit");
  // After the first buffer 2^20 - 2 bytes are carried; the next 1,032,192 blocks of 64 bytes
  // bring the token to 2^26 - 2, and the block at 2^20 + 64 * 1,032,192 would pass the limit.
  EXPECT_EQ(failed.error->position, 67'108'864u);
  // The string is dropped as a whole; no shortened value reaches the sink.
  EXPECT_TRUE(failed.matches.empty());

  // A token still open at the end of one huge buffer is measured there, at its first byte.
  const std::string open_at_end = "[1, \"" + std::string(kMaxTokenBytes + 1, 'x');
  // With a single buffer nothing is carried before its end, so the check happens there and names
  // the token's opening quote, at offset 4 after [1, and a space. The case above, by contrast,
  // names the block that would pass the limit.
  const ScanOutcome open = testing::scan_whole(setup, open_at_end);
  ASSERT_TRUE(open.error);
  EXPECT_EQ(open.error->kind, ScanErrorKind::TokenTooLong);
  EXPECT_EQ(open.error->position, 4u);
}

// The object around the arrays is not part of the matched value, so `depth` is exactly the nesting
// of the value of a: depth 2 gives {"a":[[]]}.
std::string nested_arrays(std::size_t depth) {
  return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

TEST(Walker, MatchedValuesNestAtMostOneThousandDeep) {
  ScanSetup recording;
  recording.queries = {"a"};
  recording.recording = 1;
  // The matched array itself counts as the first level: 1000 brackets just fit, and 1001 are one
  // too many.
  const ScanOutcome fits = scan_whole(recording, nested_arrays(1000));
  EXPECT_FALSE(fits.error);
  EXPECT_EQ(fits.matches.size(), 1u);

  const std::string too_deep = nested_arrays(1001);
  const ScanOutcome fails = scan_whole(recording, too_deep);
  ASSERT_TRUE(fails.error);
  EXPECT_EQ(fails.error->kind, ScanErrorKind::NestingTooDeep);
  EXPECT_EQ(fails.error->message(), "a matched value nested past the 1000-container limit");
  // The last byte closes the outer object and the one before it the matched array. The error is
  // thus placed where the value is complete, not where the 1001st bracket opened.
  EXPECT_EQ(fails.error->position, too_deep.size() - 2);  // the matched array's closing bracket
  EXPECT_TRUE(fails.matches.empty());

  // The same document without recording: no value is built, so the nesting limit does not apply
  // and the array is delivered without content.
  ScanSetup counting = recording;
  counting.recording = 0;
  const ScanOutcome counted = scan_whole(counting, too_deep);
  EXPECT_FALSE(counted.error);
  EXPECT_EQ(counted.matches, std::vector<LoggedMatch>{container("array")});
}

TEST(Walker, LimitsStopOneQueryWhileOthersGoOn) {
  ScanSetup setup;
  setup.queries = {"a", "b"};
  // Limits go by query index, and nullopt means none. After two matches a gets nothing more, while
  // b goes on to its third.
  setup.limits = {2, std::nullopt};
  const ScanOutcome outcome = scan_whole(
      setup, R"({"a":1,"b":1} {"a":2,"b":2} {"a":3,"b":3} {"a":4})");
  const std::vector<LoggedMatch> expected = {atom("1", 1), atom("1", 2), atom("2", 1),
                                             atom("2", 2), atom("3", 2)};
  EXPECT_EQ(outcome.matches, expected);
}

TEST(Walker, LimitDropsOnlyTheExhaustedQueryFromASharedMatch) {
  ScanSetup setup;
  setup.queries = {"a", "*"};
  setup.limits = {1, std::nullopt};
  const ScanOutcome outcome = scan_whole(setup, R"({"a":1} {"a":2})");
  // The first value goes to both queries, 1 + 2 = 3. Query a has then reached its limit, so the
  // second value is still delivered, but only with the bit of *.
  const std::vector<LoggedMatch> expected = {atom("1", 3), atom("2", 2)};
  EXPECT_EQ(outcome.matches, expected);
}

// Drives an engine buffer by buffer so a test can act between buffers.
struct SteppedScan {
  // The sinks write into this log by address, so a SteppedScan must stay where it was built.
  // Members are destroyed in reverse order, so the engine goes before the log it writes to.
  std::vector<LoggedMatch> log;
  // One pointer per driver, filled in by make_drivers, so that a test can set what a sink reports
  // while the scan runs.
  std::vector<testing::LoggingSink*> sinks;
  std::unique_ptr<Engine> engine;

  SteppedScan(ScanSetup setup) {
    engine = std::make_unique<Engine>(testing::make_drivers(setup, &log, &sinks),
                                      EngineOptions{setup.mode, setup.kernel, setup.hooks});
  }
  // `advance` must follow each scan: it moves the base offset on by the buffer's length, so that
  // positions in the next buffer still count from the start of the input.
  void feed(std::string_view bytes) {
    engine->scan({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    engine->advance(bytes.size());
  }
};

TEST(Walker, StoppedQueriesReceiveNothingMore) {
  ScanSetup setup;
  setup.queries = {"a", "b"};
  SteppedScan scan(setup);
  scan.feed(R"({"a":1,"b":1})");
  // Takes effect between buffers: what a matched in the first one stays in the log, and its value
  // 2 in the second is not delivered.
  scan.engine->drivers()[0].stop(0);
  // Query b can still match, so the scan has to go on.
  EXPECT_FALSE(scan.engine->settled());
  scan.feed(R"({"a":2,"b":2})");
  const std::vector<LoggedMatch> expected = {atom("1", 1), atom("1", 2), atom("2", 2)};
  EXPECT_EQ(scan.log, expected);
  scan.engine->drivers()[0].stop(1);
  EXPECT_TRUE(scan.engine->settled());
}

TEST(Walker, SettledRule) {
  // Two queries, a and b. `satisfied` and `stopped` are masks with bit q for query q, and an empty
  // `limits` leaves both queries unlimited.
  struct Case {
    std::string name;
    std::vector<std::optional<std::uint64_t>> limits;
    std::uint64_t satisfied;  // what the sink reports
    std::uint64_t stopped;
    std::string document;
    bool settled;
  };
  // A scan is settled once each query is finished in its own way: stopped, at its limit, or, only
  // without a limit, reported satisfied by the sink. With limits {5, none} and satisfied 3, query
  // b is finished but a has had one of its five matches, so the scan is not settled.
  const Case cases[] = {
      {"no limits, nothing satisfied", {}, 0, 0, R"({"a":1,"b":1})", false},
      {"both limits reached", {1, 1}, 0, 0, R"({"a":1,"b":1})", true},
      {"one limit not reached", {1, 2}, 0, 0, R"({"a":1,"b":1})", false},
      {"limit reached and the other satisfied", {1, std::nullopt}, 2, 0, R"({"a":1})", true},
      {"satisfied does not count for a limited query", {5, std::nullopt}, 3, 0, R"({"a":1})",
       false},
      {"stopped and satisfied", {}, 2, 1, "", true},
      {"all stopped", {}, 0, 3, "", true},
      {"a zero limit is reached at once", {0, 0}, 0, 0, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScanSetup setup;
    setup.queries = {"a", "b"};
    setup.limits = c.limits;
    SteppedScan scan(setup);
    // Set before any input, so the sink already reports it when `settled` is asked. Two queries
    // fit in one driver, hence sink 0.
    scan.sinks[0]->satisfied = c.satisfied;
    for (std::size_t q = 0; q < 2; ++q) {
      if ((c.stopped >> q) & 1) scan.engine->drivers()[0].stop(q);
    }
    // For the cases with an empty document this feeds no bytes, so the answer rests on the limits
    // and masks alone.
    scan.feed(c.document);
    EXPECT_EQ(scan.engine->settled(), c.settled);
  }
}

TEST(Walker, SettledNeedsEveryDriver) {
  ScanSetup setup;
  // One query more than a driver holds: the first 64 share driver 0, and the last one gets driver
  // 1.
  for (int i = 0; i < 65; ++i) setup.queries.push_back("a");
  setup.limits.assign(65, 1);
  SteppedScan scan(setup);
  ASSERT_EQ(scan.engine->drivers().size(), 2u);
  // Query numbers count from 0 within each driver, so this stops the 65th query.
  scan.engine->drivers()[1].stop(0);
  EXPECT_FALSE(scan.engine->settled());
  // A single match brings the 64 queries of driver 0 to their limit of 1 at once, and now both
  // drivers are finished.
  scan.feed(R"({"a":1})");
  EXPECT_TRUE(scan.engine->settled());
}

TEST(Walker, ADriverWithoutASinkCountsOnlyLimits) {
  auto automata = compile_queries(std::vector<std::string>{"a"});
  ASSERT_TRUE(automata);
  auto shared = std::make_shared<const QueryAutomaton>(std::move((*automata)[0]));
  // Left without sink and limits: nothing can report the query as satisfied and no limit can be
  // reached, so `settled` stays false even after a match.
  DriverSetup unlimited;
  Engine never(std::vector<Driver>{}, {});
  std::vector<Driver> drivers;
  drivers.push_back(*Driver::create(shared, std::move(unlimited)));
  Engine engine(std::move(drivers), {});
  const std::string doc = R"({"a":1})";
  engine.scan({reinterpret_cast<const std::uint8_t*>(doc.data()), doc.size()});
  EXPECT_FALSE(engine.settled());
  EXPECT_FALSE(never.settled());  // no drivers at all: never settled
}

TEST(Walker, DriversRefuseMoreThanSixtyFourQueries) {
  auto automata = compile_queries(std::vector<std::string>{"a"});
  ASSERT_TRUE(automata);
  DriverSetup setup;
  // The count is checked by itself: the automaton was compiled from a single query, yet 65 is
  // refused. The limit matches the 64 bits of a match mask.
  setup.query_count = 65;
  auto driver = Driver::create(std::make_shared<const QueryAutomaton>((*automata)[0]),
                               std::move(setup));
  // Fatal, since the next line reads the error, which exists only if creation failed.
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error().message, "cannot fuse 65 queries into one driver (limit 64)");
}

TEST(Walker, FinishAfterAnEarlyStopCoversTheScannedBuffers) {
  ScanSetup setup;
  setup.queries = {"a"};
  SteppedScan scan(setup);
  const std::string first = R"({"a":1} {"b": "unfinished)";
  scan.feed(first);
  // Ending by choice, not because the input ran out. The same open string would be an
  // UnterminatedString error at the end of input.
  const auto finished = scan.engine->finish_stopped_early();
  ASSERT_TRUE(finished);  // the open string and object are dropped without an error
  // Coverage counts the whole buffer that was fed, including the unfinished tail, not just the
  // part up to the last complete value.
  EXPECT_EQ(finished->bytes_covered, first.size());
  EXPECT_TRUE(scan.engine->stopped_early());
}

TEST(Walker, FinishAtTheEndOfInputDeliversACarriedAtom) {
  ScanSetup setup;
  setup.queries = {"a"};
  SteppedScan scan(setup);
  // The atom touches the buffer's end, where more digits may follow, so 12 is carried and not
  // delivered yet.
  scan.feed(R"({"a":12)");
  scan.feed("34");
  // Nothing but the end of input ends this atom, so it must be delivered here, before the check
  // for open containers returns its error.
  const auto finished = scan.engine->finish_end_of_input();
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), "input ended with 1 container still open");
  // 7 bytes from the first buffer and 2 from the second: the position is the length of the input.
  EXPECT_EQ(finished.error().position, 9u);
  EXPECT_EQ(scan.log, std::vector<LoggedMatch>{atom("1234")});
}

TEST(Walker, OffsetsSaturate) {
  Engine engine(std::vector<Driver>{}, {});
  engine.advance(SIZE_MAX);
  // With a 64-bit size_t a plain sum would wrap round to UINT64_MAX - 1; the offset must stay at
  // the maximum instead.
  engine.advance(SIZE_MAX);
  EXPECT_EQ(engine.base_offset(), UINT64_MAX);
}

// The profile hook sees every container open and every scalar with its path.
class PathProfile final : public ProfileHook {
 public:
  // The path leads to the container itself and does not include a step for its own contents, so
  // the array under a is logged as "a [" and not as "a[] [".
  void on_container_open(ContainerKind kind, const PathView& path) override {
    log.push_back(describe(path) + (kind == ContainerKind::Object ? " {" : " ["));
  }
  // `raw` holds a string without its quotes, which is why the log reads "a[] string s".
  void on_scalar(JsonType type, std::string_view raw, const PathView& path) override {
    log.push_back(describe(path) + " " + std::string(json_type_name(type)) + " " +
                  std::string(raw));
  }
  static std::string describe(const PathView& path) {
    // No frames means a value at top level, outside any container.
    if (path.frames.empty()) return "$";
    std::string text;
    // An object frame adds a member name, and an array frame adds [] without its index. Frames for
    // a, an element and b give a[].b, so elements of one array share a path.
    for (std::size_t i = 0; i < path.frames.size(); ++i) {
      if (path.frames[i].is_object()) {
        // The dot only separates, so a path that starts with a member has none in front.
        if (!text.empty()) text += '.';
        text += path.member_name(i);
      } else {
        text += "[]";
      }
    }
    return text;
  }
  std::vector<std::string> log;
};

TEST(Walker, ProfileHookSeesEverythingAndNothingIsSkipped) {
  // The hook is handed over as a plain pointer, so the profile has to live until the scan is done.
  PathProfile profile;
  ScanSetup setup;
  setup.hooks.profile = &profile;
  const ScanOutcome outcome =
      scan_whole(setup, R"({"a": [{"b": 1}, "s", null], "c": {"d": true}} [-1])");
  ASSERT_FALSE(outcome.error);
  // The setup has no queries, so without the hook nothing would call for a look inside these
  // containers. Opens are logged as they happen, hence each container comes before its contents.
  const std::vector<std::string> expected = {
      "$ {",          "a [",         "a[] {",   "a[].b number 1", "a[] string s",
      "a[] null null", "c {",        "c.d boolean true", "$ [",   "[] number -1",
  };
  EXPECT_EQ(profile.log, expected);
}

class CountingRows final : public RowHook {
 public:
  void on_row_complete() override { ++rows; }
  int rows = 0;
};

TEST(Walker, RowHookFiresWhenTheAnchorCaptureCompletes) {
  CountingRows rows;
  ScanSetup setup;
  // The query is the row anchor: each container it matches forms a row when its closing bracket is
  // reached.
  setup.queries = {"rows[*]"};
  setup.hooks.row = &rows;
  // The index of the driver whose captures make rows; with one query there is only driver 0.
  setup.hooks.row_anchor_driver = 0;
  // Two container rows and a scalar, which forms no row; a nested match is part of its row.
  const ScanOutcome outcome =
      scan_whole(setup, R"({"rows": [{"x": 1}, 5, [[1], {"y": 2}]]})");
  ASSERT_FALSE(outcome.error);
  // The rows are {"x": 1} and [[1], {"y": 2}]. The 5 forms none, and the containers inside the
  // second row do not count again.
  EXPECT_EQ(rows.rows, 2);
}

TEST(Walker, RawSpansCopyDeliveredValuesExactly) {
  ScanSetup setup;
  setup.queries = {"[*]"};
  setup.hooks.raw_spans = true;
  // Odd spacing, an escaped quote and the number 2.50 would not survive being parsed and written
  // anew, so only a copy of the source bytes passes. The whitespace around a value is not part of
  // its span, while the whitespace inside [ ] is.
  const std::string document = "[ {\"a\" : [1, 2.50]} , \"s\\\"t\" ,-0.0e1 , [ ] ]";
  const std::vector<std::string> expected = {"{\"a\" : [1, 2.50]}", "\"s\\\"t\"", "-0.0e1",
                                             "[ ]"};
  EXPECT_EQ(scan_whole(setup, document).raw_spans, expected);
  // A cut inside a value forces its span to be put together from two buffers, and a cut beside one
  // checks that no separator slips in.
  for (std::size_t cut = 1; cut < document.size(); ++cut) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(testing::scan_with_cuts(setup, document, {cut}).raw_spans, expected);
  }
}

TEST(Walker, RawSpansSkipValuesPastTheLimit) {
  ScanSetup setup;
  setup.queries = {"[*]"};
  // After the first object the query is used up. The second object and the 3 still fit [*], but
  // they are not delivered, so no bytes are copied for them.
  setup.limits = {1};
  setup.hooks.raw_spans = true;
  EXPECT_EQ(scan_whole(setup, R"([{"a":1}, {"b":2}, 3])").raw_spans,
            std::vector<std::string>{R"({"a":1})"});
}

}  // namespace
}  // namespace jolvan
