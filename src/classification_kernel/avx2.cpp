// The AVX2 stage-1 kernel: two 32-byte passes of table lookups. Compiled for AVX2 through a
// function attribute only, so the binary still runs on CPUs without it.
//
// Moving byte masks from vector to general registers is the dearest step of the block loop (one
// move-mask per 32 bytes per mask, and a CPU makes about one such move per cycle), so the kernel
// moves as few masks as it can: the classified bytes are sorted into three bit planes whose
// combinations tell every class apart, six move-masks per block where one mask per class took
// ten, and the raw masks are decoded from the planes with a few general-register operations.
// Each plane takes one in-lane table lookup and one compare per 32 bytes (the brackets plane an
// AND before them). No shifts are used (on AMD Zen 1 they share a port with the move-masks), and
// the test for backslashes, which most blocks lack, is one vector test rather than a move of
// their mask.
#include "classification_kernel/kernel.h"

#include <array>
#include <cstdint>
#include <initializer_list>

#include "classification_kernel/clmul_prefix_xor.h"
#include "classification_kernel/combine.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jolvan {

#if defined(__x86_64__)
namespace {

// The classified bytes as three planes: a byte's class is the set of planes it belongs to.
//
//   byte                     punctuation  spacing  brackets
//   "                             1          1        0
//   , :                           1          0        0
//   [                             1          0        1
//   {                             0          1        1
//   ] }                           0          0        1
//   space tab line-feed CR        0          1        0
//
// Every other byte is in no plane, and no class is in all three. Each of the first two planes
// holds bytes whose low four bits all differ, as one table lookup needs; '[' and '{' share
// theirs, so each goes to a different plane, and the brackets plane tells them from ']' '}'.
struct Planes {
  uint64_t punctuation;
  uint64_t spacing;
  uint64_t brackets;
};

inline uint64_t quotes_of(const Planes& planes) { return planes.punctuation & planes.spacing; }

// The raw masks, decoded from the planes (and the backslashes, which are found on their own).
inline RawMasks raw_masks(const Planes& planes, uint64_t backslashes) {
  const uint64_t quote_or_open = planes.punctuation | planes.spacing;
  return RawMasks{
      .separators = planes.brackets | (planes.punctuation & ~planes.spacing),
      .whitespace = planes.spacing & ~(planes.punctuation | planes.brackets),
      .quotes = quotes_of(planes),
      .backslashes = backslashes,
      .opens = planes.brackets & quote_or_open,
      .closes = planes.brackets & ~quote_or_open,
  };
}

// A 32-byte table for members(): `entries` lists the set's bytes, all below 0x80 and with
// distinct low four bits; every other entry holds a byte whose low four bits differ from its
// index, which no byte looked up there equals. The shuffle looks up within each 16-byte lane,
// so both lanes hold the same table.
constexpr std::array<uint8_t, 32> member_table(std::initializer_list<uint8_t> entries) {
  std::array<uint8_t, 32> table{};
  for (int i = 0; i < 32; ++i) table[i] = (i & 15) == 15 ? 0x00 : 0xFF;
  for (uint8_t entry : entries) {
    table[entry & 15] = entry;
    table[16 + (entry & 15)] = entry;
  }
  return table;
}

constexpr std::array<uint8_t, 32> repeated(uint8_t byte) {
  std::array<uint8_t, 32> bytes{};
  for (uint8_t& b : bytes) b = byte;
  return bytes;
}

// The tables and constants as whole 32-byte values, which a call of the block loop loads once.
alignas(32) constexpr std::array<uint8_t, 32> kPunctuationTable =
    member_table({'"', ',', ':', '['});
alignas(32) constexpr std::array<uint8_t, 32> kSpacingTable =
    member_table({'"', '{', ' ', '\t', '\n', '\r'});
// Looked up with bit 5 cleared, which maps '{' onto '[' and '}' onto ']' and no other byte onto
// either.
alignas(32) constexpr std::array<uint8_t, 32> kBracketTable = member_table({'[', ']'});
alignas(32) constexpr std::array<uint8_t, 32> kBit5ClearBytes = repeated(0xDF);
alignas(32) constexpr std::array<uint8_t, 32> kBackslashBytes = repeated('\\');

// Helpers are forced inline: they must compile into the one AVX2 function, not be called.
#define JOLVAN_AVX2_HELPER __attribute__((target("avx2"), always_inline)) inline

JOLVAN_AVX2_HELPER __m256i load_constant(const std::array<uint8_t, 32>& bytes) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes.data()));
}

// The lookup tables and constants, loaded once per block loop rather than once per block.
struct Tables {
  __m256i punctuation;
  __m256i spacing;
  __m256i brackets;
  __m256i bit5_clear;
  __m256i backslash;
};

JOLVAN_AVX2_HELPER Tables tables() {
  return Tables{load_constant(kPunctuationTable), load_constant(kSpacingTable),
                load_constant(kBracketTable), load_constant(kBit5ClearBytes),
                load_constant(kBackslashBytes)};
}

// The bytes of a set whose members all differ in their low four bits, found with one in-lane
// table lookup and one compare: a byte belongs when the table entry at its low four bits is the
// byte itself. A byte with its top bit set looks up zero (the shuffle's rule), which it never
// equals.
JOLVAN_AVX2_HELPER __m256i members(__m256i bytes, __m256i table) {
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes);
}

JOLVAN_AVX2_HELPER __m256i bracket_bytes(__m256i bytes, const Tables& tables) {
  return members(_mm256_and_si256(bytes, tables.bit5_clear), tables.brackets);
}

// The low half's byte mask gives bits 0..31, the high half's bits 32..63.
JOLVAN_AVX2_HELPER uint64_t to_bits(__m256i low, __m256i high) {
  const uint32_t low_bits = static_cast<uint32_t>(_mm256_movemask_epi8(low));
  const uint32_t high_bits = static_cast<uint32_t>(_mm256_movemask_epi8(high));
  return static_cast<uint64_t>(low_bits) | (static_cast<uint64_t>(high_bits) << 32);
}

// One block as its two 32-byte halves.
struct Halves {
  __m256i low, high;
};

JOLVAN_AVX2_HELPER Halves load_block(const uint8_t* block64) {
  return Halves{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block64)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block64 + 32))};
}

JOLVAN_AVX2_HELPER uint64_t member_plane(const Halves& block, __m256i table) {
  return to_bits(members(block.low, table), members(block.high, table));
}

JOLVAN_AVX2_HELPER uint64_t bracket_plane(const Halves& block, const Tables& tables) {
  return to_bits(bracket_bytes(block.low, tables), bracket_bytes(block.high, tables));
}

JOLVAN_AVX2_HELPER Planes planes_of(const Halves& block, const Tables& tables) {
  return Planes{
      .punctuation = member_plane(block, tables.punctuation),
      .spacing = member_plane(block, tables.spacing),
      .brackets = bracket_plane(block, tables),
  };
}

JOLVAN_AVX2_HELPER Halves backslash_bytes(const Halves& block, const Tables& tables) {
  return Halves{_mm256_cmpeq_epi8(block.low, tables.backslash),
                _mm256_cmpeq_epi8(block.high, tables.backslash)};
}

JOLVAN_AVX2_HELPER bool any_byte(const Halves& masks) {
  const __m256i either = _mm256_or_si256(masks.low, masks.high);
  return _mm256_testz_si256(either, either) == 0;
}

#undef JOLVAN_AVX2_HELPER

}  // namespace

__attribute__((target("avx2"), always_inline)) inline RawMasks avx2_masks(const uint8_t* block64,
                                                                         const Tables& tables) {
  const Halves block = load_block(block64);
  const Halves backslashes = backslash_bytes(block, tables);
  return raw_masks(planes_of(block, tables), to_bits(backslashes.low, backslashes.high));
}

__attribute__((target("avx2"))) RawMasks avx2_kernel(const uint8_t* block64) {
  return avx2_masks(block64, tables());
}

namespace {

// The fused loop below is compiled for BMI1/BMI2 as well, for their three-operand and-not and
// shifts; the combination step is mostly those.
#define JOLVAN_AVX2_LOOP __attribute__((target("avx2,bmi,bmi2,pclmul"), always_inline)) inline

// One block of the fused loop: the kernel, then the shared combination step with the prefix
// XOR done by carry-less multiplication.
JOLVAN_AVX2_LOOP ClassifiedBlock classify_block(const uint8_t* block64, const Tables& lookup,
                                                WorkingCarry& carry) {
  __builtin_prefetch(block64 + kPrefetchDistance);
  const Halves halves = load_block(block64);
  Planes planes;
  planes.punctuation = member_plane(halves, lookup.punctuation);
  planes.spacing = member_plane(halves, lookup.spacing);
  // Most blocks hold no backslash: one test of the byte masks spares their move to bits.
  const Halves backslashes = backslash_bytes(halves, lookup);
  const uint64_t backslash_bits =
      any_byte(backslashes) ? to_bits(backslashes.low, backslashes.high) : 0;
  // The combination step's longest chain (escapes, then the prefix XOR) starts from the quotes
  // and the backslashes alone, and the quotes decode from the first two planes: the brackets
  // plane is made only after the chain has started, so that fewer values wait in general
  // registers behind it.
  RawMasks quoted;
  quoted.quotes = quotes_of(planes);
  quoted.backslashes = backslash_bits;
  const uint64_t real_quotes = combine_detail::unescaped_quotes(quoted, carry);
  const uint64_t quote_parity = clmul_prefix_xor(real_quotes);
  planes.brackets = bracket_plane(halves, lookup);
  const RawMasks raw = raw_masks(planes, backslash_bits);
  uint64_t unused_boundaries;
  return combine_detail::combine_quoted(raw, real_quotes, quote_parity, carry,
                                        unused_boundaries);
}

#undef JOLVAN_AVX2_LOOP

// The kernel inlined into the block loop, with the carry kept in registers (WorkingCarry). Two
// blocks per iteration halve the loop's own counting and branching.
__attribute__((target("avx2,bmi,bmi2,pclmul"))) void classify_loop_clmul(const uint8_t* bytes,
                                                                         size_t block_count,
                                                                         ClassifierCarry& carry,
                                                                         ClassifiedBlock* out) {
  if (block_count == 0) return;
  WorkingCarry local(carry);
  const Tables lookup = tables();
  const uint8_t* const pairs_end = bytes + (block_count & ~size_t{1}) * 64;
  const uint8_t* block = bytes;
  for (; block != pairs_end; block += 128, out += 2) {
    out[0] = classify_block(block, lookup, local);
    out[1] = classify_block(block + 64, lookup, local);
  }
  if (block_count & 1) out[0] = classify_block(block, lookup, local);
  carry = local.to_carry(bytes[block_count * 64 - 1] == '\\');
}

// For a CPU that has AVX2 without PCLMULQDQ or BMI (a virtual machine may hide them): the same
// kernel with the portable combination.
__attribute__((target("avx2"))) void classify_loop_portable(const uint8_t* bytes,
                                                            size_t block_count,
                                                            ClassifierCarry& carry,
                                                            ClassifiedBlock* out) {
  ClassifierCarry local = carry;
  const Tables lookup = tables();
  for (size_t i = 0; i < block_count; ++i) {
    __builtin_prefetch(bytes + i * 64 + kPrefetchDistance);
    out[i] = combine(avx2_masks(bytes + i * 64, lookup), local);
  }
  carry = local;
}

bool cpu_has_loop_features() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("bmi") &&
         __builtin_cpu_supports("bmi2");
}

// Every AVX2 CPU has PCLMULQDQ, BMI1 and BMI2, but a virtual machine may hide them. Read once at
// load time, so that a call of the block loop pays no one-time-initialisation check.
const bool kHasLoopFeatures = cpu_has_loop_features();

}  // namespace

void avx2_classify_blocks(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                          ClassifiedBlock* out) {
  if (kHasLoopFeatures) {
    classify_loop_clmul(bytes, block_count, carry, out);
  } else {
    classify_loop_portable(bytes, block_count, carry, out);
  }
}

#else

// Not an x86-64 build: cpu_has_avx2() is false, so this is never selected.
RawMasks avx2_kernel(const uint8_t* block64) { return scalar_kernel(block64); }
void avx2_classify_blocks(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                          ClassifiedBlock* out) {
  scalar_classify_blocks(bytes, block_count, carry, out);
}

#endif

}  // namespace jolvan
