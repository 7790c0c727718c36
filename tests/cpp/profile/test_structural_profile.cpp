// The structural profile through a describe run: path texts, counts, type lists, distinct
// counts with their cap, depth, and the failures a scan reports.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "profile_test_support.h"

namespace jolvan {
namespace {

using testing::describe_bytes;
using testing::path_of;
using Types = std::vector<std::pair<std::string_view, std::uint64_t>>;

// Keeps the order of description.paths, so comparing against a literal list checks the order of
// the paths as well as their texts. In the expectations below that is the order of first
// appearance in the document.
std::vector<std::string> path_texts(const Description& description) {
  std::vector<std::string> out;
  for (const DescribedPath& entry : description.paths) out.push_back(entry.path);
  return out;
}

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void. After a failed
// run the caller gets an empty Description, so a test that indexes paths by position has to assert
// the path list first.
Description described(std::string_view document, DescribeOptions options = {}) {
  auto result = describe_bytes(document, options);
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : Description{};
}

TEST(StructuralProfile, NestedDocument) {
  // The deepest nesting is the outer object, then the array in b, then the object inside it, which
  // makes max_depth 3. The path b[].c adds no level because null is not a container.
  const Description d = described(R"({"a": 1, "b": [1, 2, {"c": null}]})");
  // An ASSERT, since the loop below indexes five entries of d.paths.
  ASSERT_EQ(path_texts(d), (std::vector<std::string>{"$", "a", "b", "b[]", "b[].c"}));
  EXPECT_EQ(d.max_depth, 3u);
  struct Row {
    std::uint64_t count;
    Types types;
    std::uint64_t distinct;
  };
  // One row per path, in the order asserted above. b[] is reached three times, by 1, 2 and an
  // object, but its distinct count is 2 because containers add no value. The null at b[].c does
  // count as one.
  const Row rows[] = {
      {1, {{"object", 1}}, 0},
      {1, {{"number", 1}}, 1},
      {1, {{"array", 1}}, 0},
      {3, {{"number", 2}, {"object", 1}}, 2},
      {1, {{"null", 1}}, 1},
  };
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(d.paths[i].path);
    EXPECT_EQ(d.paths[i].count, rows[i].count);
    EXPECT_EQ(d.paths[i].types, rows[i].types);
    EXPECT_EQ(d.paths[i].distinct, rows[i].distinct);
  }
}

TEST(StructuralProfile, PathTexts) {
  struct Case {
    std::string document;
    std::vector<std::string> paths;
  };
  // A member name is joined to its parent with a dot, while an element adds "[]" directly: the
  // object in the array under a gives "a[]" and its member gives "a[].b". The root's own text "$"
  // is not a prefix of the paths below it.
  const Case cases[] = {
      {R"({"a": [{"b": 1}]})", {"$", "a", "a[]", "a[].b"}},
      {"[[1], []]", {"$", "[]", "[][]"}},
      {R"([{"a": 1}])", {"$", "[]", "[].a"}},
      // The empty name: empty at the top, after a dot further in.
      {R"({"": 1, "x": {"": 2}})", {"$", "", "x", "x."}},
      {R"({"": {"a": 1}, "a": 2})", {"$", "", "a"}},
      // Names are raw: escapes stay as written, dots are not escaped.
      {R"({"\u0061": 1, "a\"b": 2})", {"$", "\\u0061", "a\\\"b"}},
      {"{\"\xff\": 1}", {"$", "\xef\xbf\xbd"}},
      // NDJSON: every record is a root.
      {"{\"k\": 1}\n{\"m\": 2}\n[3]\n", {"$", "k", "m", "[]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(path_texts(described(c.document)), c.paths);
  }
}

TEST(StructuralProfile, MembersWhoseTextsCoincideShareOnePath) {
  const Description d = described(R"({"a.b": 1, "a": {"b": "x"}, "c": {"": {"d": 1}}, "d": 2})");
  // The member named "a.b" and the member b inside a both spell "a.b", so the second adds to the
  // first's entry and no new one appears after "a". Under c, the empty name gives "c." and its
  // member d gives "c..d", which stays apart from the top-level "d".
  EXPECT_EQ(path_texts(d), (std::vector<std::string>{"$", "a.b", "a", "c", "c.", "c..d", "d"}));
  EXPECT_EQ(path_of(d, "a.b").count, 2u);
  EXPECT_EQ(path_of(d, "a.b").types, (Types{{"number", 1}, {"string", 1}}));
  // An empty name at the top adds no dot: {"": {"d": ...}} reaches "d".
  const Description top = described(R"({"": {"d": 1}, "d": true})");
  // One visit comes from the d inside the empty-named object and one from the top-level d; both
  // spell "d".
  EXPECT_EQ(path_of(top, "d").count, 2u);
}

TEST(StructuralProfile, NdjsonRecordsCountAtTheRoot) {
  const Description d = described("{\"x\":1}\n{\"x\":2}\n{\"x\":\"2\"}\n");
  // Each of the three records opens its own root, and all of them are counted on the single "$"
  // path.
  EXPECT_EQ(path_of(d, "$").count, 3u);
  EXPECT_EQ(path_of(d, "x").types, (Types{{"number", 2}, {"string", 1}}));
  // The string "2" and the number 2 are one text.
  EXPECT_EQ(path_of(d, "x").distinct, 2u);
}

TEST(StructuralProfile, TypesWithEqualCountsAreOrderedByName) {
  // Larger counts come first and ties are broken by name: number and string have 2 each, so number
  // leads, and the four types seen once follow alphabetically.
  const Description d = described(R"([null, true, "s", 1, {}, [], 2, "t"])");
  EXPECT_EQ(path_of(d, "[]").types, (Types{{"number", 2}, {"string", 2}, {"array", 1},
                                            {"boolean", 1}, {"null", 1}, {"object", 1}}));
  // Atoms are typed by their first byte, whatever follows.
  const Description atoms = described("[nil, tru, falsy, 1e, -]");
  // The letters t and f give boolean, n gives null, and a digit or a minus sign gives number. So
  // tru and falsy make two booleans, and 1e and - make two numbers, although none of these is a
  // valid JSON value.
  EXPECT_EQ(path_of(atoms, "[]").types, (Types{{"boolean", 2}, {"number", 2}, {"null", 1}}));
}

TEST(StructuralProfile, DistinctCountsRawTexts) {
  struct Case {
    std::string values;
    std::uint64_t distinct;
  };
  // Texts are compared as written but without a string's quotes. 1 and 1.0 differ, and so do "a"
  // and its escaped spelling, while "2" and 2 are the same text. In the fourth case null and
  // "null" coincide and the two containers add nothing, which leaves 1.
  const Case cases[] = {
      {R"(1, 1.0, 1)", 2},
      {R"("a", "\u0061", "a")", 2},
      {R"("2", 2, "true", true)", 2},
      {R"(null, "null", {}, [])", 1},
      {R"("", "")", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    EXPECT_EQ(path_of(described("[" + c.values + "]"), "[]").distinct, c.distinct);
  }
}

TEST(StructuralProfile, DistinctCap) {
  DescribeOptions cap2;
  cap2.distinct_cap = 2;
  // The cap is inclusive: a path with exactly two distinct values still reports 2, and the third
  // distinct value turns the count into nullopt. Repeats do not use up the cap, as the next line
  // shows with four elements.
  EXPECT_EQ(path_of(described("[1, 2, 3]", cap2), "[]").distinct, std::nullopt);
  EXPECT_EQ(path_of(described("[1, 2, 2, 1]", cap2), "[]").distinct, 2u);
  // Once past the cap a path stays there, whatever repeats later.
  EXPECT_EQ(path_of(described("[1, 2, 3, 1, 1]", cap2), "[]").distinct, std::nullopt);

  DescribeOptions cap0;
  cap0.distinct_cap = 0;
  // With a cap of 0 the first scalar already overflows its path, so a[].b has no count. Paths that
  // hold just containers never add a value, so they stay at a known 0 instead of becoming nullopt.
  const Description d = described(R"({"a": [{"b": 1}], "c": {}})", cap0);
  EXPECT_EQ(path_of(d, "$").distinct, 0u);
  EXPECT_EQ(path_of(d, "a").distinct, 0u);
  EXPECT_EQ(path_of(d, "a[]").distinct, 0u);
  EXPECT_EQ(path_of(d, "a[].b").distinct, std::nullopt);
}

TEST(StructuralProfile, AnOverflowedPathGivesItsSetBack) {
  // Runs the engine directly with the profile hooked in and no drivers, because a Description
  // shows the missing count but not the memory behind it. With a cap of 3, the fourth of the six
  // values overflows the path.
  StructuralProfile profile(3);
  EngineOptions options;
  options.hooks.profile = &profile;
  Engine engine(std::vector<Driver>{}, options);
  const std::string document = "[1, 2, 3, 4, 5, 6]";
  engine.scan(std::span(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
  // The scan's outcome is picked up separately through take_error(). It is checked before the
  // profile is read, so that a failed scan does not show up as odd statistics.
  ASSERT_FALSE(engine.take_error());
  // Index 0 is the root "$". The check on the text guards the stats(1) calls below, which go by
  // index alone.
  ASSERT_EQ(profile.paths()[1], "[]");
  EXPECT_TRUE(profile.stats(1).overflowed);
  EXPECT_TRUE(profile.stats(1).distinct.empty());
  // Being empty is not enough here: a capacity of 0 shows that the slots were released and not
  // just cleared.
  EXPECT_EQ(profile.stats(1).distinct.capacity(), 0u);
}

TEST(StructuralProfile, DepthCountsContainersOnly) {
  struct Case {
    std::string document;
    std::uint64_t depth;
  };
  // The result is the maximum over all records, not their sum: the last case has records of depth
  // 1, 2 and 1 and gives 2. In the fourth case the scalar 1 adds nothing to the two objects and
  // the array around it.
  const Case cases[] = {
      {"", 0}, {"{}", 1}, {"[[[]]]", 3}, {R"({"a": {"b": [1]}})", 3}, {"[1]\n[[2]]\n[]", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    EXPECT_EQ(described(c.document).max_depth, c.depth);
  }
}

TEST(StructuralProfile, AnEmptySourceHasNoPaths) {
  for (const std::string document : {"", "  \n\t "}) {
    const Description d = described(document);
    EXPECT_TRUE(d.paths.empty());
    EXPECT_EQ(d.max_depth, 0u);
    // Whitespace creates no path but is still scanned, so the second document reports its 5 bytes.
    EXPECT_EQ(d.bytes_scanned, document.size());
  }
}

// A top-level scalar is a scan error here as for every other scan, and so is malformed or
// truncated input.
TEST(StructuralProfile, FailuresAreTheScansOwn) {
  struct Case {
    std::string document;
    ScanErrorKind kind;
  };
  // The third case has a valid first record and fails on the second, so a record that was profiled
  // before the error does not turn the run into a success.
  const Case cases[] = {
      {"5", ScanErrorKind::AtomAtTopLevel},
      {"\"x\"", ScanErrorKind::StringAtTopLevel},
      {"{\"a\": 1}\n7\n", ScanErrorKind::AtomAtTopLevel},
      {"[1, 2", ScanErrorKind::UnclosedContainers},
      {"{\"a\": \"b", ScanErrorKind::UnterminatedString},
      {"[1]]", ScanErrorKind::UnmatchedClose},
      {"[x]", ScanErrorKind::UnexpectedByte},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document);
    auto result = describe_bytes(c.document);
    ASSERT_FALSE(result);
    // The error is a variant, so its alternative is asserted before std::get, which would throw on
    // a different one.
    ASSERT_TRUE(std::holds_alternative<ScanFailure>(result.error()));
    EXPECT_EQ(std::get<ScanFailure>(result.error()).error.kind, c.kind);
  }
}

TEST(StructuralProfile, ReadErrorsAndInterruptsFailTheRun) {
  // At 3003 bytes and 1000 per buffer the source takes four reads, and the first three hold just
  // spaces. Both failures below therefore strike before any container has opened.
  const std::string document = std::string(3000, ' ') + "[1]";
  MemoryReader reader = MemoryReader::with_buffer_size(document, 1000);
  // Reads are numbered from 0, so the first buffer arrives and the second read fails.
  reader.fail_at(1, IoError{IoError::Kind::Os, "disk on fire"});
  testing::QuietHost host;
  auto failed = describe_source(reader, host, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::get<IoError>(failed.error()).message, "disk on fire");

  MemoryReader whole = MemoryReader::with_buffer_size(document, 1000);
  testing::QuietHost interrupting;
  // The host is checked after each buffer, so interrupting at the second check means that two
  // buffers have been handed out and the remaining two are not read.
  interrupting.interrupt_at_check = 2;
  auto interrupted = describe_source(whole, interrupting, {});
  ASSERT_FALSE(interrupted);
  EXPECT_TRUE(std::holds_alternative<HostError>(interrupted.error()));
  EXPECT_EQ(whole.buffers_handed_out(), 2u);
}

TEST(StructuralProfile, TheHostGetsControlAfterEveryBuffer) {
  const std::string document = "[" + std::string(5000, ' ') + "1]";
  MemoryReader reader = MemoryReader::with_buffer_size(document, 1000);
  testing::QuietHost host;
  ASSERT_TRUE(describe_source(reader, host, {}));
  EXPECT_EQ(host.signal_checks, 6);  // after each of the 6 buffers; the 7th read ends the input
  // One more than the signal checks: it matches the number of reads, including the last one, which
  // finds the end of the input and yields no buffer to check after.
  EXPECT_EQ(host.releases, 7);
}

TEST(StructuralProfile, LimitBytesStopsAtABufferBoundaryWithoutIncomplete) {
  std::string document = "[";
  while (document.size() < 5000) document += R"({"a": 1, "b": [true]},)";
  // Cut short: the array never closes.
  DescribeOptions options;
  // The limit is compared at buffer boundaries, so a limit of 1 byte still scans the whole first
  // buffer of 1024. Each repeated element is 22 bytes long, so that buffer holds about 46 of them,
  // well over the 10 asked for below.
  options.limit_bytes = 1;
  auto result = describe_bytes(document, options, 1024);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->bytes_scanned, 1024u);
  EXPECT_EQ(path_of(*result, "$").count, 1u);
  EXPECT_GT(path_of(*result, "[]").count, 10u);

  // One byte more than two buffers (2048), so a third is read and the total becomes 3072.
  options.limit_bytes = 2049;
  result = describe_bytes(document, options, 1024);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->bytes_scanned, 3072u);

  // Without a limit the same bytes are incomplete.
  auto whole = describe_bytes(document, {}, 1024);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(std::get<ScanFailure>(whole.error()).incomplete());
}

// Opened in binary so that the size and bytes match the file on every platform. A file that cannot
// be opened yields an empty string, which the caller's size assertion catches.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

// Compares entries position by position, so a different path order counts as a difference. Two
// distinct counts that are both nullopt compare equal. bytes_scanned is left out of the
// comparison.
bool same(const Description& a, const Description& b) {
  if (a.paths.size() != b.paths.size() || a.max_depth != b.max_depth) return false;
  for (std::size_t i = 0; i < a.paths.size(); ++i) {
    if (a.paths[i].path != b.paths[i].path || a.paths[i].count != b.paths[i].count ||
        a.paths[i].types != b.paths[i].types || a.paths[i].distinct != b.paths[i].distinct) {
      return false;
    }
  }
  return true;
}

// Buffer boundaries fall inside keys, strings and numbers; the profile must not notice.
TEST(StructuralProfile, BufferBoundariesAndModesDoNotChangeTheProfile) {
  const std::string document = read_file(JOLVAN_DATA_DIR "/corpus/twitter.json");
  ASSERT_GT(document.size(), 100'000u);
  const Description whole = described(document);
  ASSERT_GT(whole.paths.size(), 50u);
  for (const RunMode mode : {RunMode::Batched, RunMode::Pipelined}) {
    // Seven bytes is shorter than many keys and strings, so a single token can span several
    // buffers. 65'537 is one more than a power of two, so its boundaries drift against any
    // power-of-two block size.
    for (const std::size_t buffer : {std::size_t{7}, std::size_t{64}, std::size_t{1000},
                                     std::size_t{65'537}}) {
      SCOPED_TRACE(buffer);
      DescribeOptions options;
      options.mode = mode;
      auto cut = describe_bytes(document, options, buffer);
      ASSERT_TRUE(cut);
      EXPECT_TRUE(same(*cut, whole));
    }
  }
}

}  // namespace
}  // namespace jolvan
