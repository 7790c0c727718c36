// The AVX2 stage-1 kernel: two 32-byte passes of byte compares and table lookups. Compiled for
// AVX2 through a function attribute only, so the binary still runs on CPUs without it.
//
// The kernel is written for few instructions rather than for the plainest compares: on CPUs that
// split every 256-bit operation into two 128-bit halves (AMD Zen 1) the block loop is bound by
// the instructions it issues and by how many blocks fit in flight at once, so the whitespace set
// and the comma/colon pair are each found with one in-lane table lookup and one compare instead
// of four and two compares, the separators are ORed together from the bracket and comma/colon
// masks after the move-masks, and no shifts are used (they share a single port with the
// move-masks there).
#include "classification_kernel/kernel.h"

#include <initializer_list>

#include "classification_kernel/clmul_prefix_xor.h"
#include "classification_kernel/combine.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jolvan {

#if defined(__x86_64__)
namespace {

// Helpers are forced inline: they must compile into the one AVX2 function, not be called.
#define JOLVAN_AVX2_HELPER __attribute__((target("avx2"), always_inline)) inline

JOLVAN_AVX2_HELPER __m256i equals(__m256i bytes, char value) {
  return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(value));
}

// The bytes of a set whose members all differ in their low four bits, found with one in-lane
// table lookup and one compare: a byte belongs when the table entry at its low four bits is the
// byte itself. Unused entries hold a byte whose low four bits differ from their index, and a byte
// with its top bit set looks up zero (the shuffle's rule), which equals no such byte.
JOLVAN_AVX2_HELPER __m256i members(__m256i bytes, __m256i table) {
  return _mm256_cmpeq_epi8(_mm256_shuffle_epi8(table, bytes), bytes);
}

// A table for members(): `entries` lists the set's bytes; the rest of the table cannot match.
JOLVAN_AVX2_HELPER __m256i member_table_256(std::initializer_list<uint8_t> entries) {
  // The shuffle looks up within each 16-byte lane, so both lanes hold the same table.
  alignas(16) uint8_t table[16];
  for (int i = 0; i < 16; ++i) table[i] = i == 15 ? 0x00 : 0xFF;
  for (uint8_t entry : entries) table[entry & 15] = entry;
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(table)));
}

// The low half's byte mask gives bits 0..31, the high half's bits 32..63.
JOLVAN_AVX2_HELPER uint64_t to_bits(__m256i low, __m256i high) {
  const uint32_t low_bits = static_cast<uint32_t>(_mm256_movemask_epi8(low));
  const uint32_t high_bits = static_cast<uint32_t>(_mm256_movemask_epi8(high));
  return static_cast<uint64_t>(low_bits) | (static_cast<uint64_t>(high_bits) << 32);
}

// The lookup tables, built once per block loop rather than once per block.
struct Tables {
  __m256i whitespace;
  __m256i comma_colon;
};

JOLVAN_AVX2_HELPER Tables tables() {
  return Tables{member_table_256({' ', '\t', '\n', '\r'}), member_table_256({',', ':'})};
}

#undef JOLVAN_AVX2_HELPER

}  // namespace

namespace {

#define JOLVAN_AVX2_HELPER __attribute__((target("avx2"), always_inline)) inline

// One block as its two 32-byte halves.
struct Halves {
  __m256i low, high;
};

JOLVAN_AVX2_HELPER Halves load_block(const uint8_t* block64) {
  return Halves{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(block64)),
                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block64 + 32))};
}

// The kernel in parts. The block loop runs the combination step's longest chain (escapes, then
// the prefix XOR) between the quotes and backslashes and the rest: the chain starts from those
// two alone, and the other four masks then need not wait in general registers behind it.
JOLVAN_AVX2_HELPER void add_quotes(const Halves& block, RawMasks& raw) {
  raw.quotes = to_bits(equals(block.low, '"'), equals(block.high, '"'));
}

JOLVAN_AVX2_HELPER Halves backslash_bytes(const Halves& block) {
  return Halves{equals(block.low, '\\'), equals(block.high, '\\')};
}

JOLVAN_AVX2_HELPER bool any_byte(const Halves& masks) {
  const __m256i either = _mm256_or_si256(masks.low, masks.high);
  return _mm256_testz_si256(either, either) == 0;
}

JOLVAN_AVX2_HELPER void add_structure(const Halves& block, const Tables& tables, RawMasks& raw) {
  // Clearing bit 5 maps '{' onto '[' and '}' onto ']', and no other byte onto either.
  const __m256i fold = _mm256_set1_epi8(static_cast<char>(0xDF));
  const __m256i low_folded = _mm256_and_si256(block.low, fold);
  const __m256i high_folded = _mm256_and_si256(block.high, fold);
  raw.opens = to_bits(equals(low_folded, '['), equals(high_folded, '['));
  raw.closes = to_bits(equals(low_folded, ']'), equals(high_folded, ']'));
  const uint64_t comma_colon =
      to_bits(members(block.low, tables.comma_colon), members(block.high, tables.comma_colon));
  raw.separators = raw.opens | raw.closes | comma_colon;
  raw.whitespace =
      to_bits(members(block.low, tables.whitespace), members(block.high, tables.whitespace));
}

#undef JOLVAN_AVX2_HELPER

}  // namespace

__attribute__((target("avx2"), always_inline)) inline RawMasks avx2_masks(const uint8_t* block64,
                                                                         const Tables& tables) {
  const Halves block = load_block(block64);
  RawMasks raw;
  add_quotes(block, raw);
  const Halves backslashes = backslash_bytes(block);
  raw.backslashes = to_bits(backslashes.low, backslashes.high);
  add_structure(block, tables, raw);
  return raw;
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
  RawMasks raw;
  add_quotes(halves, raw);
  // Most blocks hold no backslash: one test of the byte masks spares their move to bits.
  const Halves backslashes = backslash_bytes(halves);
  raw.backslashes = any_byte(backslashes) ? to_bits(backslashes.low, backslashes.high) : 0;
  const uint64_t real_quotes = combine_detail::unescaped_quotes(raw, carry);
  const uint64_t quote_parity = clmul_prefix_xor(real_quotes);
  add_structure(halves, lookup, raw);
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
