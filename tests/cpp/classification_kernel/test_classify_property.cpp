// Classifying a source whole or cut into buffers anywhere gives the structural index that a
// byte-at-a-time classifier computes from the definitions, for random JSON-like text and for
// real JSON files, under every kernel.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "classification_kernel/classify.h"
#include "stage1_test_support.h"

namespace jolvan {
namespace {

namespace fs = std::filesystem;
using testing::StructuralIndex;

// Random text made of JSON-like pieces, including the awkward ones: escapes, long backslash
// runs, structure inside strings, stray quotes, non-ASCII and control bytes.
class JsonishGenerator {
 public:
  explicit JsonishGenerator(uint64_t seed) : rng_(seed) {}

  std::string next(size_t max_length) {
    std::string text;
    const size_t target = pick(max_length) + 1;
    while (text.size() < target) append_piece(text);
    return text;
  }

 private:
  size_t pick(size_t bound) { return static_cast<size_t>(rng_() % bound); }

  char pick_from(std::string_view alphabet) { return alphabet[pick(alphabet.size())]; }

  void append_piece(std::string& text) {
    switch (pick(12)) {
      case 0:
      case 1:
        text += pick_from("[]{},:");
        break;
      case 2:
        text += std::string(pick(4) + 1, pick_from(" \t\r\n"));
        break;
      case 3:
        text += pick_from("-0123456789");
        text += std::string(pick(5), pick_from("0123456789.eE+"));
        break;
      case 4:
        text += pick(2) ? "true" : (pick(2) ? "false" : "null");
        break;
      case 5:
      case 6:
        append_string(text);
        break;
      case 7:
        text += std::string(pick(3) == 0 ? 60 + pick(10) : pick(4) + 1, '\\');
        break;
      case 8:
        text += '"';
        break;
      case 9:
        text += pick_from("\xC3\xA9\x80\xFF\x0C\x0B\x01\x7F");
        break;
      case 10:
        text += pick_from("abcxyz_/;=");
        break;
      default:
        text += pick(2) ? "{\"k\":" : "[\"v\",";
        break;
    }
  }

  void append_string(std::string& text) {
    text += '"';
    const size_t length = pick(4) == 0 ? 50 + pick(100) : pick(12);
    for (size_t i = 0; i < length; ++i) {
      switch (pick(8)) {
        case 0:
          text += '\\';
          text += pick_from("\"\\/bnrtu");
          break;
        case 1:
          text += pick_from("[]{},: \t");
          break;
        case 2:
          text += std::string(pick(6) + 1, '\\');
          break;
        default:
          text += pick_from("abcdefgh\xC3\xA9 0123");
          break;
      }
    }
    if (pick(8) != 0) text += '"';  // now and then leave the string open
  }

  std::mt19937_64 rng_;
};

std::vector<size_t> random_cuts(std::mt19937_64& rng, size_t size, size_t count) {
  std::vector<size_t> cuts;
  if (size < 2) return cuts;
  for (size_t i = 0; i < count; ++i) cuts.push_back(1 + rng() % (size - 1));
  std::sort(cuts.begin(), cuts.end());
  return cuts;
}

std::vector<size_t> every(size_t step, size_t size) {
  std::vector<size_t> cuts;
  for (size_t at = step; at < size; at += step) cuts.push_back(at);
  return cuts;
}

void expect_matches_reference(const std::string& label, std::string_view source,
                              const std::vector<std::vector<size_t>>& cut_sets) {
  const StructuralIndex expected = testing::reference_index(source);
  for (const testing::NamedKernel& kernel : testing::all_kernels()) {
    if (!kernel.available()) continue;
    for (const std::vector<size_t>& cuts : cut_sets) {
      const StructuralIndex actual = testing::classify_source(kernel, source, cuts);
      ASSERT_EQ(testing::first_difference(actual, expected), "")
          << label << " with kernel " << kernel.name << " and " << cuts.size() << " cuts";
    }
  }
}

TEST(ClassifyProperty, RandomTextWholeAndCutMatchesTheReference) {
  JsonishGenerator generator(0xC1A551F1);
  std::mt19937_64 rng(0xC0FFEE);
  for (int round = 0; round < 3000; ++round) {
    const std::string source = generator.next(round % 10 == 0 ? 1200 : 300);
    std::vector<std::vector<size_t>> cut_sets = {
        {},
        random_cuts(rng, source.size(), 1),
        random_cuts(rng, source.size(), 3),
        random_cuts(rng, source.size(), 12),
    };
    if (round % 20 == 0) cut_sets.push_back(every(1, source.size()));
    expect_matches_reference("random source " + std::to_string(round), source, cut_sets);
  }
}

// Blocks without a single backslash take a short path in the combination step, and the vector
// kernels compute the in-string mask with their own instructions. Sources of whole blocks that
// are mostly backslash-free, with backslash runs (1 to 64 bytes, and whole blocks of them) ending
// exactly at block edges and quotes right after them, exercise the carry into those paths.
std::string block_edge_source(std::mt19937_64& rng, size_t block_count) {
  const std::string_view plain = "{\"a\": [1, 2.5e3, true], \"s\": \"x{[,:]}y\", \"n\": null}  ";
  std::string text;
  for (size_t block = 0; block < block_count; ++block) {
    const size_t start = text.size();
    switch (rng() % 5) {
      case 0:
        text.append(64, '\\');
        break;
      case 1:
      case 2: {
        const size_t run = 1 + rng() % 64;
        while (text.size() - start < 64 - run) text += plain[rng() % plain.size()];
        text.append(run, '\\');
        break;
      }
      default:
        if (rng() % 2 == 0) text += '"';
        while (text.size() - start < 64) text += plain[rng() % plain.size()];
        break;
    }
    text.resize(start + 64);
  }
  return text;
}

TEST(ClassifyProperty, BackslashRunsEndingAtBlockEdgesMatchTheReference) {
  std::mt19937_64 rng(0xB10C);
  for (int round = 0; round < 2000; ++round) {
    const std::string source = block_edge_source(rng, 1 + rng() % 12);
    expect_matches_reference("block-edge source " + std::to_string(round), source,
                             {{}, every(64, source.size()), random_cuts(rng, source.size(), 3)});
  }
}

// Each kernel's block loop keeps the carry in its own form while it runs; after any number of
// blocks it must hand back exactly the carry (the three values, not only their effect) and the
// blocks that the combination step gives one block at a time with the scalar kernel.
TEST(ClassifyProperty, BlockLoopsEndInTheCarryOfBlockByBlockClassification) {
  std::mt19937_64 rng(0xCA22);
  const KernelDescriptor& reference = testing::all_kernels().front();
  ASSERT_STREQ(reference.name, "scalar");
  for (int round = 0; round < 2000; ++round) {
    const std::string source = block_edge_source(rng, 1 + rng() % 12);
    const size_t block_count = source.size() / 64;
    const uint8_t* bytes = testing::bytes_of(source);
    const ClassifierCarry start{.in_string = static_cast<uint8_t>(rng() % 2),
                                .after_separator = static_cast<uint8_t>(rng() % 2),
                                .backslash_run = static_cast<uint8_t>(rng() % 3)};
    std::vector<ClassifiedBlock> expected(block_count);
    std::vector<ClassifierCarry> carry_after(block_count);
    ClassifierCarry carry = start;
    for (size_t i = 0; i < block_count; ++i) {
      expected[i] = classify_with(reference, bytes + i * 64, carry);
      carry_after[i] = carry;
    }
    for (const testing::NamedKernel& kernel : testing::all_kernels()) {
      if (!kernel.available()) continue;
      ClassifierCarry loop_carry = start;
      std::vector<ClassifiedBlock> actual(block_count);
      for (size_t first = 0; first < block_count;) {
        const size_t count = std::min<size_t>(block_count - first, 1 + rng() % 4);
        classify_blocks_with(kernel, bytes + first * 64, count, loop_carry, actual.data() + first);
        first += count;
        ASSERT_EQ(loop_carry, carry_after[first - 1])
            << kernel.name << ", round " << round << ", after block " << first - 1;
      }
      ASSERT_EQ(actual, expected) << kernel.name << ", round " << round;
    }
  }
}

// A tail of n bytes from a fresh carry ends in the same carry, with the same masks, as the same
// bytes at the end of a full block whose first 64 - n bytes are spaces.
TEST(ClassifyProperty, TailCarryMatchesTheSameBytesEndingAFullBlock) {
  JsonishGenerator generator(0x7A11);
  for (int round = 0; round < 4000; ++round) {
    std::string tail = generator.next(63).substr(0, 63);
    const size_t n = tail.size();
    const std::string block = testing::joined({std::string(64 - n, ' '), tail});
    for (const testing::NamedKernel& kernel : testing::all_kernels()) {
      if (!kernel.available()) continue;
      for (uint8_t in_string : {0, 1}) {
        ClassifierCarry tail_carry{.in_string = in_string}, block_carry{.in_string = in_string};
        const ClassifiedBlock part =
            classify_tail_with(kernel, testing::bytes_of(tail), n, tail_carry);
        const ClassifiedBlock full =
            classify_with(kernel, testing::bytes_of(block), block_carry);
        const unsigned shift = static_cast<unsigned>(64 - n);
        ASSERT_EQ(tail_carry, block_carry) << "tail " << tail << " with " << kernel.name;
        ASSERT_EQ(part.positions, full.positions >> shift) << tail;
        ASSERT_EQ(part.opens, full.opens >> shift) << tail;
        ASSERT_EQ(part.closes, full.closes >> shift) << tail;
      }
    }
  }
}

std::vector<fs::path> files_in(const fs::path& folder) {
  std::vector<fs::path> files;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.is_regular_file() && entry.path().extension() != ".md" &&
        entry.path().filename() != "LICENSE") {
      files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ClassifyProperty, RealJsonFilesMatchTheReferenceWholeAndInBuffers) {
  const fs::path corpus = fs::path(JOLVAN_DATA_DIR) / "corpus";
  const std::vector<fs::path> files = files_in(corpus);
  ASSERT_FALSE(files.empty()) << "no files in " << corpus;
  std::mt19937_64 rng(0xDA7A);
  for (const fs::path& path : files) {
    const std::string source = testing::read_file(path.string());
    ASSERT_FALSE(source.empty()) << path;
    expect_matches_reference(
        path.filename().string(), source,
        {{}, every(65521, source.size()), random_cuts(rng, source.size(), 40)});
  }
}

TEST(ClassifyProperty, ParsingSuiteFilesMatchTheReferenceInOneByteBuffers) {
  const fs::path suite = fs::path(JOLVAN_DATA_DIR) / "jsontestsuite" / "test_parsing";
  const std::vector<fs::path> files = files_in(suite);
  ASSERT_GT(files.size(), 300u) << "parsing suite missing from " << suite;
  for (const fs::path& path : files) {
    const std::string source = testing::read_file(path.string());
    expect_matches_reference(path.filename().string(), source, {{}, every(1, source.size())});
  }
}

}  // namespace
}  // namespace jolvan
