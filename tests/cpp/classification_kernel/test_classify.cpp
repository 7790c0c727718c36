// Classification of small hand-checked sources: which bytes become positions, opens and
// closes, whichever kernel runs and wherever the source is cut into buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "classification_kernel/classify.h"
#include "stage1_test_support.h"

namespace jolvan {
namespace {

using testing::StructuralIndex;

struct PictureCase {
  const char* name;
  std::string_view source;
  // '^' under a byte marks it; shorter pictures leave the remaining bytes unmarked.
  const char* positions;
  const char* opens;
  const char* closes;
};

StructuralIndex drawn_index(const PictureCase& c) {
  StructuralIndex index(c.source.size());
  index.positions = testing::marks(c.positions, c.source.size());
  index.opens = testing::marks(c.opens, c.source.size());
  index.closes = testing::marks(c.closes, c.source.size());
  return index;
}

// Buffer cuts every source is tried with: one buffer, one-byte buffers, and odd sizes.
std::vector<std::vector<size_t>> standard_cuts(size_t size) {
  std::vector<std::vector<size_t>> all = {{}};
  for (size_t step : {1, 2, 3, 7, 63, 64, 65}) {
    std::vector<size_t> cuts;
    for (size_t at = step; at < size; at += step) cuts.push_back(at);
    all.push_back(cuts);
  }
  return all;
}

void expect_index_for_every_kernel_and_cut(std::string_view name, std::string_view source,
                                           const StructuralIndex& expected,
                                           std::vector<std::vector<size_t>> cut_sets) {
  for (const std::vector<size_t>& extra : standard_cuts(source.size())) cut_sets.push_back(extra);
  for (const testing::NamedKernel& kernel : testing::all_kernels()) {
    if (!kernel.available()) continue;
    for (const std::vector<size_t>& cuts : cut_sets) {
      const StructuralIndex actual = testing::classify_source(kernel, source, cuts);
      ASSERT_EQ(testing::first_difference(actual, expected), "")
          << name << " with kernel " << kernel.name << ", " << cuts.size() << " cuts, first at "
          << (cuts.empty() ? 0 : cuts.front());
    }
  }
}

const std::vector<PictureCase>& picture_cases() {
  static const std::vector<PictureCase> cases = {
      {"object with one member", R"({"a":1})", "^^.^^^^", "^", "......^"},
      {"escaped quote stays inside the string", R"("a\"b")", "^....^", "", ""},
      {"escaped backslash lets the quote close", R"("a\\",1)", "^...^^^", "", ""},
      {"structure inside strings is never marked", R"(["[{,:}]",{"k]":"}"}])",
       "^^......^^^^..^^^.^^^", "^.........^", "...................^^"},
      {"atoms after separators and whitespace", "[1, 22 ,true]", "^^^.^..^^...^", "^",
       "............^"},
      {"number at the start of the source", "1", "^", "", ""},
      {"literal at the start of the source", "true", "^...", "", ""},
      {"negative number at the start after whitespace", "  -5", "..^.", "", ""},
      {"string at the start of the source", R"("x")", "^.^", "", ""},
      {"non-ASCII and form feed outside strings",
       "[\xC3\xA9,\x0C"
       "1]",
       "^^.^^.^", "^", "......^"},
      {"non-ASCII and control bytes inside strings", "[\"\xC3\x0C,\x01\"]", "^^....^^", "^",
       ".......^"},
      {"control byte after whitespace is an atom start", "\t\x01\x0B", ".^.", "", ""},
      {"escaped quote outside a string does not open one", R"(\"[)", "^.^", "..^", ""},
      {"brace and bracket kinds are both marked", "{[]}", "^^^^", "^^", "..^^"},
      {"NDJSON records", "{\"a\":1}\n{\"a\":2}", "^^.^^^^.^^.^^^^", "^.......^", "......^.......^"},
  };
  return cases;
}

TEST(Classify, HandCheckedSourcesUnderEveryKernelAndCut) {
  for (const PictureCase& c : picture_cases()) {
    expect_index_for_every_kernel_and_cut(c.name, c.source, drawn_index(c), {});
  }
}

// The same sources must also agree with the byte-at-a-time reference, which keeps the two
// oracles honest against each other.
TEST(Classify, HandCheckedPicturesAgreeWithTheReferenceClassifier) {
  for (const PictureCase& c : picture_cases()) {
    EXPECT_EQ(testing::first_difference(testing::reference_index(c.source), drawn_index(c)), "")
        << c.name;
  }
}

TEST(Classify, BufferEndingBetweenTokens) {
  struct SplitCase {
    PictureCase picture;
    std::vector<size_t> cut;
  };
  const std::vector<SplitCase> cases = {
      // The comma opens the second buffer and the 2 after it is still an atom start.
      {{"[1,2] cut after the 1", "[1,2]", "^^^^^", "^", "....^"}, {2}},
      {{"[1,2] cut after the comma", "[1,2]", "^^^^^", "^", "....^"}, {3}},
      {{"number cut in the middle", "[12345]", "^^....^", "^", "......^"}, {4}},
      {{"key cut in the middle", R"({"name":1})", "^^....^^^^", "^", ".........^"}, {3}},
      // A closing quote ends the first buffer: what follows is seen exactly as it would be
      // without the cut, including a stray byte right after the string.
      {{"string closes at the buffer end", R"({"a":"b"x})", "^^.^^^.^^^", "^", ".........^"}, {8}},
      {{"string opens at the buffer end", R"({"a":"b"})", "^^.^^^.^^", "^", "........^"}, {6}},
      {{"escape split from its quote", R"(["a\"]",1])", "^^....^^^^", "^", ".........^"}, {4}},
  };
  for (const SplitCase& c : cases) {
    expect_index_for_every_kernel_and_cut(c.picture.name, c.picture.source, drawn_index(c.picture),
                                          {c.cut});
  }
}

// `["` + filler + L backslashes + `"]"]`, with the run ending at byte 127 so that the quote
// after it is byte 0 of the third block. An even run leaves the quote unescaped: it closes the
// string and the first `]` closes the array. An odd run escapes it: the string goes on to the
// next quote and the last `]` closes the array.
TEST(Classify, BackslashRunsAcrossBlockAndBufferBoundaries) {
  constexpr size_t quote_at = 128;
  for (size_t run : {1, 2, 62, 63, 64, 65, 66, 125, 126}) {
    const std::string source = testing::joined(
        {"[\"", std::string(quote_at - 2 - run, 'a'), std::string(run, '\\'), "\"]\"]"});
    StructuralIndex expected(source.size());
    expected.positions[0] = expected.positions[1] = 1;
    expected.opens[0] = 1;
    if (run % 2 == 0) {
      expected.positions[quote_at] = expected.positions[quote_at + 1] = 1;
      expected.positions[quote_at + 2] = 1;
      expected.closes[quote_at + 1] = 1;
    } else {
      expected.positions[quote_at + 2] = expected.positions[quote_at + 3] = 1;
      expected.closes[quote_at + 3] = 1;
    }
    const size_t run_start = quote_at - run;
    const std::vector<std::vector<size_t>> cuts = {
        {64},
        {63},
        {65},
        {100},
        {127},
        {run_start},
        {run_start + 1},
        {quote_at - 1},
        {run_start + run / 2},
        {63, 64, 127, 128},
        {run_start, quote_at - 1},
    };
    const std::string name = testing::joined({"backslash run of ", std::to_string(run)});
    expect_index_for_every_kernel_and_cut(name, source, expected, cuts);
  }
}

// The case of a block made only of backslashes between a block ending in one backslash and a
// block starting with a quote, checked through the carry of each block one by one.
TEST(Classify, BlockOfBackslashesContinuesTheCarriedRun) {
  const std::string source = testing::joined({
      "\"", std::string(62, 'a'), "\\",  // block 0: one trailing backslash
      std::string(64, '\\'),             // block 1: backslashes only
      "\"", std::string(62, ' '), "\"",  // block 2: starts with a quote
  });
  ASSERT_EQ(source.size(), 192u);
  for (const testing::NamedKernel& kernel : testing::all_kernels()) {
    if (!kernel.available()) continue;
    ClassifierCarry carry;
    const uint8_t* bytes = testing::bytes_of(source);
    classify_with(kernel, bytes, carry);
    EXPECT_EQ(carry, (ClassifierCarry{.in_string = 1, .after_separator = 0, .backslash_run = 0}));
    const ClassifiedBlock backslashes = classify_with(kernel, bytes + 64, carry);
    EXPECT_EQ(backslashes, ClassifiedBlock{});
    EXPECT_EQ(carry.backslash_run, 0) << "65 backslashes make an odd run";
    const ClassifiedBlock after = classify_with(kernel, bytes + 128, carry);
    EXPECT_EQ(after.positions, uint64_t{1} << 63) << kernel.name << ": byte 0 is escaped";
    EXPECT_EQ(carry.in_string, 0);
  }
}

TEST(ClassifyTail, CarryAfterTheLastRealByte) {
  struct CarryCase {
    const char* tail;
    ClassifierCarry before;
    ClassifierCarry after;
  };
  const ClassifierCarry start;
  const ClassifierCarry in_string_run_odd{.in_string = 1, .after_separator = 0, .backslash_run = 0};
  const ClassifierCarry in_string_run_even{
      .in_string = 1, .after_separator = 0, .backslash_run = 1};
  const std::vector<CarryCase> cases = {
      {"1", start, {.in_string = 0, .after_separator = 0, .backslash_run = 2}},
      {"1,", start, {.in_string = 0, .after_separator = 1, .backslash_run = 2}},
      {"1 ", start, {.in_string = 0, .after_separator = 1, .backslash_run = 2}},
      {"[\n", start, {.in_string = 0, .after_separator = 1, .backslash_run = 2}},
      {"[{", start, {.in_string = 0, .after_separator = 1, .backslash_run = 2}},
      {"\"ab", start, {.in_string = 1, .after_separator = 0, .backslash_run = 2}},
      {"\"a b ", start, {.in_string = 1, .after_separator = 1, .backslash_run = 2}},
      {"\"ab\"", start, {.in_string = 0, .after_separator = 1, .backslash_run = 2}},
      {"[\"", start, {.in_string = 1, .after_separator = 1, .backslash_run = 2}},
      {"\"a\\\"", start, {.in_string = 1, .after_separator = 0, .backslash_run = 2}},
      {"\"a,", start, {.in_string = 1, .after_separator = 0, .backslash_run = 2}},
      {"\"a\\", start, {.in_string = 1, .after_separator = 0, .backslash_run = 0}},
      {"\"a\\\\", start, {.in_string = 1, .after_separator = 0, .backslash_run = 1}},
      {"\"a\\\\\\", start, {.in_string = 1, .after_separator = 0, .backslash_run = 0}},
      // Tails made only of backslashes extend a carried run.
      {"\\", in_string_run_odd, in_string_run_even},
      {"\\\\", in_string_run_odd, in_string_run_odd},
      {"\\", in_string_run_even, in_string_run_odd},
      {"\\\\\\", in_string_run_even, in_string_run_odd},
      {"\\\\", {.in_string = 1, .after_separator = 0, .backslash_run = 2}, in_string_run_even},
      // A carried odd run escapes byte 0; the run it ends does not continue.
      {"\"", in_string_run_odd, {.in_string = 1, .after_separator = 0, .backslash_run = 2}},
      {"\"", in_string_run_even, {.in_string = 0, .after_separator = 1, .backslash_run = 2}},
      {"\"\\", in_string_run_odd, in_string_run_odd},
  };
  for (const CarryCase& c : cases) {
    for (const testing::NamedKernel& kernel : testing::all_kernels()) {
      if (!kernel.available()) continue;
      ClassifierCarry carry = c.before;
      classify_tail_with(kernel, testing::bytes_of(c.tail), std::strlen(c.tail), carry);
      EXPECT_EQ(carry, c.after) << "tail " << c.tail << " with " << kernel.name;
    }
  }
}

// A tail and the same bytes padded with spaces to a full block agree on the real bytes; the
// tail sets nothing past them and never looks at the memory that follows.
TEST(ClassifyTail, MatchesAPaddedFullBlockOnTheRealBytes) {
  const std::vector<std::string> tails = {
      R"({"a":[1,2])",
      R"({"a": "b)",
      R"(["x\"y]", 3)",
      "\"\\\\\\",
      "tru",
      "[1,2",
      "]}],:",
      "\t\r\n ",
      "x",
      "\"",
      "[",
      std::string(63, '\\'),
      testing::joined({"[", std::string(62, '1')}),
      testing::joined({"\"", std::string(61, 'a'), "\""}),
  };
  const std::string junk_after =
      testing::joined({std::string(64, '"'), std::string(64, '\\'), std::string(64, '[')});
  for (const std::string& tail : tails) {
    ASSERT_GE(tail.size(), 1u);
    ASSERT_LE(tail.size(), 63u);
    const std::string padded = testing::joined({tail, std::string(64 - tail.size(), ' ')});
    const std::string in_memory = testing::joined({tail, junk_after});  // must not be read
    const uint64_t real = tail.size() == 64 ? ~uint64_t{0} : (uint64_t{1} << tail.size()) - 1;
    for (const testing::NamedKernel& kernel : testing::all_kernels()) {
      if (!kernel.available()) continue;
      for (const ClassifierCarry& before :
           {ClassifierCarry{},
            ClassifierCarry{.in_string = 1, .after_separator = 0, .backslash_run = 0},
            ClassifierCarry{.in_string = 1, .after_separator = 0, .backslash_run = 1},
            ClassifierCarry{.in_string = 0, .after_separator = 0, .backslash_run = 2}}) {
        ClassifierCarry full_carry = before, tail_carry = before;
        const ClassifiedBlock full =
            classify_with(kernel, testing::bytes_of(padded), full_carry);
        const ClassifiedBlock part =
            classify_tail_with(kernel, testing::bytes_of(in_memory), tail.size(), tail_carry);
        EXPECT_EQ(part.positions, full.positions & real) << tail << " with " << kernel.name;
        EXPECT_EQ(part.opens, full.opens & real) << tail << " with " << kernel.name;
        EXPECT_EQ(part.closes, full.closes & real) << tail << " with " << kernel.name;
        EXPECT_EQ(part.positions & ~real, 0u);
        EXPECT_EQ(tail_carry.in_string, full_carry.in_string) << tail;
      }
    }
  }
}

TEST(ClassifyTail, EmptyTailLeavesTheCarryAlone) {
  ClassifierCarry carry{.in_string = 1, .after_separator = 0, .backslash_run = 0};
  const ClassifierCarry before = carry;
  EXPECT_EQ(classify_tail(testing::bytes_of("\"x"), 0, carry), ClassifiedBlock{});
  EXPECT_EQ(carry, before);
}

// The active-kernel entry points agree with the explicit ones.
TEST(Classify, ActiveKernelEntryPointsMatchTheChosenKernel) {
  const std::string source = testing::joined({R"([{"k":"v\"w","n":[1,2.5,true,null]}, "tail\\"])",
                                              std::string(70, ' '), R"({"again":"x"})"});
  const KernelDescriptor& chosen = active_kernel();
  ClassifierCarry carry_a, carry_b, carry_c;
  const uint8_t* bytes = testing::bytes_of(source);
  ClassifiedBlock batch[2];
  classify_blocks(bytes, 2, carry_a, batch);
  const ClassifiedBlock first = classify(bytes, carry_b);
  const ClassifiedBlock second = classify(bytes + 64, carry_b);
  EXPECT_EQ(batch[0], first);
  EXPECT_EQ(batch[1], second);
  EXPECT_EQ(carry_a, carry_b);
  classify_blocks_with(chosen, bytes, 2, carry_c, batch);
  EXPECT_EQ(carry_c, carry_a);
  const size_t tail = source.size() - 128;
  ClassifierCarry tail_a = carry_a, tail_b = carry_a;
  EXPECT_EQ(classify_tail(bytes + 128, tail, tail_a),
            classify_tail_with(chosen, bytes + 128, tail, tail_b));
  EXPECT_EQ(tail_a, tail_b);
}

}  // namespace
}  // namespace jolvan
