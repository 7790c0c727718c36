// Every stage-1 kernel must return the same RawMasks as the byte definitions (and therefore
// as each other) for any 64 bytes, wherever the block sits in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "classification_kernel/kernel.h"
#include "stage1_test_support.h"

namespace jolvan {
namespace {

using Block = std::array<uint8_t, 64>;

// The raw masks of a block written straight from the byte classes, one byte at a time.
RawMasks expected_masks(const Block& block) {
  RawMasks m;
  for (unsigned i = 0; i < 64; ++i) {
    const uint64_t bit = uint64_t{1} << i;
    switch (block[i]) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
        m.whitespace |= bit;
        break;
      case '"':
        m.quotes |= bit;
        break;
      case '\\':
        m.backslashes |= bit;
        break;
      case ',':
      case ':':
        m.separators |= bit;
        break;
      case '[':
      case '{':
        m.separators |= bit;
        m.opens |= bit;
        break;
      case ']':
      case '}':
        m.separators |= bit;
        m.closes |= bit;
        break;
      default:
        break;
    }
  }
  return m;
}

std::string describe(const Block& block) {
  std::string text;
  for (uint8_t b : block) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", b);
    text += hex;
  }
  return text;
}

// Blocks that put every byte value at every position: block k holds (37 * i + k) mod 256 at
// byte i, and 37 is odd, so byte i takes all 256 values as k runs over 0..255.
std::vector<Block> every_byte_at_every_position() {
  std::vector<Block> blocks;
  for (unsigned k = 0; k < 256; ++k) {
    Block block;
    for (unsigned i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(37 * i + k);
    blocks.push_back(block);
  }
  for (unsigned v = 0; v < 256; ++v) {
    Block uniform;
    uniform.fill(static_cast<uint8_t>(v));
    blocks.push_back(uniform);
  }
  return blocks;
}

std::vector<Block> random_blocks(std::string_view alphabet, size_t count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Block> blocks(count);
  for (Block& block : blocks) {
    for (uint8_t& byte : block) {
      byte = alphabet.empty() ? static_cast<uint8_t>(rng())
                              : static_cast<uint8_t>(alphabet[rng() % alphabet.size()]);
    }
  }
  return blocks;
}

// Structural bytes only, plus the bytes one bit-5 flip away from a bracket.
constexpr std::string_view kStructuralAlphabet = "[]{},:\"\\ \t\r\n;=_}{][\x7b\x5b\xdb\xfb\x0b\x0c";

class KernelConformance : public ::testing::TestWithParam<testing::NamedKernel> {
 protected:
  void SetUp() override {
    if (!GetParam().available()) GTEST_SKIP() << GetParam().name << " is not supported by this CPU";
  }

  // Runs the kernel on the block at every alignment of a 64-byte-aligned buffer.
  void expect_masks(const Block& block, const RawMasks& expected) {
    alignas(64) uint8_t buffer[64 + 63];
    for (size_t offset : {size_t{0}, size_t{1}, size_t{13}, size_t{32}, size_t{63}}) {
      std::memcpy(buffer + offset, block.data(), 64);
      ASSERT_EQ(GetParam().fn(buffer + offset), expected)
          << GetParam().name << " on block " << describe(block) << " at alignment " << offset;
    }
  }
};

TEST_P(KernelConformance, EveryByteValueAtEveryPositionFollowsTheByteClasses) {
  for (const Block& block : every_byte_at_every_position())
    expect_masks(block, expected_masks(block));
}

TEST_P(KernelConformance, RandomBlocksMatchTheScalarKernel) {
  for (const Block& block : random_blocks({}, 20000, 0x5eed0001)) {
    expect_masks(block, scalar_kernel(block.data()));
  }
}

TEST_P(KernelConformance, StructuralBlocksMatchTheScalarKernel) {
  for (const Block& block : random_blocks(kStructuralAlphabet, 20000, 0x5eed0002)) {
    expect_masks(block, scalar_kernel(block.data()));
  }
}

TEST_P(KernelConformance, BracketPairsAreToldApartThoughTheyFoldTogether) {
  Block block;
  const std::string_view pattern = "{[}]";
  for (unsigned i = 0; i < 64; ++i) block[i] = static_cast<uint8_t>(pattern[i % 4]);
  const RawMasks masks = GetParam().fn(block.data());
  EXPECT_EQ(masks.opens, 0x3333333333333333ULL);
  EXPECT_EQ(masks.closes, 0xCCCCCCCCCCCCCCCCULL);
  EXPECT_EQ(masks.separators, ~uint64_t{0});
  EXPECT_EQ(masks.quotes | masks.backslashes | masks.whitespace, 0u);
}

// Bytes that resemble classified ones but must set nothing: form feed, vertical tab, NUL,
// the bit-5 and bit-7 neighbours of the brackets, and the high half of the byte range.
TEST_P(KernelConformance, LookAlikeBytesSetNoBit) {
  for (uint8_t byte : {0x00, 0x0B, 0x0C, 0x1B, 0x1D, 0x3B, 0x3D, 0x7C, 0xDB, 0xDD, 0xFB,
                       0xFD, 0xA2, 0xAC, 0xBA, 0xDC, 0x80, 0xFF, 0x89, 0x8A, 0x8D, 0xA0}) {
    Block block;
    block.fill(byte);
    EXPECT_EQ(GetParam().fn(block.data()), RawMasks{}) << "byte " << int(byte);
  }
}

// Every classified byte, and every byte that shares its low four bits with one (those are the
// bytes a lookup on the low four bits sends to the same table entry), with the high four bits
// running over all sixteen values.
std::string lookup_neighbours() {
  std::string alphabet;
  for (uint8_t classified : std::string_view("\"\\,:[]{} \t\n\r")) {
    for (unsigned high = 0; high < 16; ++high) {
      alphabet.push_back(static_cast<char>((high << 4) | (classified & 15)));
    }
  }
  return alphabet;
}

TEST_P(KernelConformance, BytesSharingALookupEntryWithAClassifiedByteAreToldApart) {
  for (const Block& block : random_blocks(lookup_neighbours(), 20000, 0x5eed0003)) {
    expect_masks(block, expected_masks(block));
  }
}

// The block loop finds the raw masks its own way (fused with the combination step); over any
// bytes it must give what combining the byte definitions block by block gives.
TEST_P(KernelConformance, BlockLoopOverAnyBytesMatchesTheByteDefinitions) {
  std::vector<Block> blocks = every_byte_at_every_position();
  for (std::string_view alphabet : {std::string_view{}, kStructuralAlphabet}) {
    const std::vector<Block> more = random_blocks(alphabet, 2000, 0x5eed0004);
    blocks.insert(blocks.end(), more.begin(), more.end());
  }
  const std::string neighbours = lookup_neighbours();
  const std::vector<Block> more = random_blocks(neighbours, 2000, 0x5eed0005);
  blocks.insert(blocks.end(), more.begin(), more.end());

  std::vector<uint8_t> bytes;
  for (const Block& block : blocks) bytes.insert(bytes.end(), block.begin(), block.end());
  std::vector<ClassifiedBlock> expected(blocks.size());
  ClassifierCarry expected_carry;
  for (size_t i = 0; i < blocks.size(); ++i) {
    expected[i] = combine(expected_masks(blocks[i]), expected_carry);
  }
  // Runs of several lengths, so that each way through the loop (pairs, a single block left
  // over) meets every kind of block.
  for (size_t run : {size_t{1}, size_t{2}, size_t{7}, size_t{8}, blocks.size()}) {
    std::vector<ClassifiedBlock> actual(blocks.size());
    ClassifierCarry carry;
    for (size_t first = 0; first < blocks.size(); first += run) {
      const size_t count = std::min(run, blocks.size() - first);
      GetParam().blocks(bytes.data() + first * 64, count, carry, actual.data() + first);
    }
    EXPECT_EQ(carry, expected_carry) << GetParam().name << " in runs of " << run;
    for (size_t i = 0; i < blocks.size(); ++i) {
      ASSERT_EQ(actual[i], expected[i])
          << GetParam().name << " in runs of " << run << ", block " << i << ": "
          << describe(blocks[i]);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllKernels, KernelConformance, ::testing::ValuesIn(testing::all_kernels()),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace jolvan
