// The AVX-512 stage-1 kernel: one 64-byte pass whose compares yield the 64-bit masks directly.
// Compiled for AVX-512F/BW through a function attribute only, so the binary runs anywhere.
#include "classification_kernel/kernel.h"

#include "classification_kernel/clmul_prefix_xor.h"
#include "classification_kernel/combine.h"

#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jolvan {

#if defined(__x86_64__)
namespace {

__attribute__((target("avx512f,avx512bw"))) inline uint64_t equals(__m512i bytes, char value) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(value));
}

}  // namespace

// The bytes of a set whose members all differ in their low four bits, found with one in-lane
// table lookup and one compare: a byte belongs when the table entry at its low four bits is the
// byte itself. Unused entries hold a byte whose low four bits differ from their index, and a byte
// with its top bit set looks up zero (the shuffle's rule), which equals no such byte.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline uint64_t members(
    __m512i bytes, __m512i table) {
  return _mm512_cmpeq_epi8_mask(_mm512_shuffle_epi8(table, bytes), bytes);
}

// A table for members(): `entries` lists the set's bytes; the rest of the table cannot match.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i member_table_512(
    std::initializer_list<uint8_t> entries) {
  // The shuffle looks up within each 16-byte lane, so all four lanes hold the same table.
  alignas(64) uint8_t table[64];
  for (int i = 0; i < 64; ++i) table[i] = (i & 15) == 15 ? 0x00 : 0xFF;
  for (uint8_t entry : entries) {
    for (int lane = 0; lane < 64; lane += 16) table[lane + (entry & 15)] = entry;
  }
  return _mm512_load_si512(table);
}

#define JOLVAN_AVX512_HELPER __attribute__((target("avx512f,avx512bw"), always_inline)) inline

// The lookup tables, built once per block loop rather than once per block.
struct Avx512Tables {
  __m512i whitespace;
  __m512i comma_colon;
};

JOLVAN_AVX512_HELPER Avx512Tables avx512_tables() {
  return Avx512Tables{member_table_512({' ', '\t', '\n', '\r'}), member_table_512({',', ':'})};
}

// The kernel in parts. The block loop runs the combination step's longest chain (escapes, then
// the prefix XOR) between the quotes and backslashes and the rest, as the chain starts from those
// two alone.
JOLVAN_AVX512_HELPER __mmask64 backslash_mask(__m512i bytes) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8('\\'));
}

JOLVAN_AVX512_HELPER void add_structure_512(__m512i bytes, const Avx512Tables& tables,
                                            RawMasks& raw) {
  // Clearing bit 5 maps '{' onto '[' and '}' onto ']', and no other byte onto either.
  const __m512i folded = _mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xDF)));
  const __mmask64 opens = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8('['));
  const __mmask64 closes = _mm512_cmpeq_epi8_mask(folded, _mm512_set1_epi8(']'));
  const __mmask64 comma_colon = members(bytes, tables.comma_colon);
  // ORed as mask registers: one move to a general register instead of three.
  raw.separators = _cvtmask64_u64(_kor_mask64(_kor_mask64(opens, closes), comma_colon));
  raw.whitespace = members(bytes, tables.whitespace);
  raw.opens = _cvtmask64_u64(opens);
  raw.closes = _cvtmask64_u64(closes);
}

#undef JOLVAN_AVX512_HELPER

__attribute__((target("avx512f,avx512bw"), always_inline)) inline RawMasks avx512_masks(
    const uint8_t* block64, const Avx512Tables& tables) {
  const __m512i bytes = _mm512_loadu_si512(block64);
  RawMasks raw;
  raw.quotes = equals(bytes, '"');
  raw.backslashes = _cvtmask64_u64(backslash_mask(bytes));
  add_structure_512(bytes, tables, raw);
  return raw;
}

__attribute__((target("avx512f,avx512bw"))) RawMasks avx512_kernel(const uint8_t* block64) {
  return avx512_masks(block64, avx512_tables());
}

// One block of the fused loop: the kernel, then the shared combination step with the prefix XOR
// done by carry-less multiplication (every AVX-512 CPU has it; cpu_has_avx512() checks). The
// loop is compiled for BMI1/BMI2 too (every AVX-512 CPU has them as well), whose three-operand
// and-not the combination step is mostly made of.
__attribute__((target("avx512f,avx512bw,bmi,bmi2,pclmul"), always_inline)) inline ClassifiedBlock
classify_block_avx512(const uint8_t* block64, const Avx512Tables& tables, WorkingCarry& carry) {
  __builtin_prefetch(block64 + kPrefetchDistance);
  const __m512i bytes = _mm512_loadu_si512(block64);
  RawMasks raw;
  raw.quotes = equals(bytes, '"');
  // Most blocks hold no backslash: a test of the mask register spares its move.
  const __mmask64 backslashes = backslash_mask(bytes);
  raw.backslashes = _kortestz_mask64_u8(backslashes, backslashes) ? 0 : _cvtmask64_u64(backslashes);
  const uint64_t real_quotes = combine_detail::unescaped_quotes(raw, carry);
  const uint64_t quote_parity = clmul_prefix_xor(real_quotes);
  add_structure_512(bytes, tables, raw);
  uint64_t unused_boundaries;
  return combine_detail::combine_quoted(raw, real_quotes, quote_parity, carry, unused_boundaries);
}

// The kernel inlined into the block loop: no call per block, so the loads of the next blocks
// overlap with the combination step of the current one. Two blocks per iteration halve the
// loop's own counting and branching.
__attribute__((target("avx512f,avx512bw,bmi,bmi2,pclmul"))) void avx512_classify_blocks(
    const uint8_t* bytes, size_t block_count, ClassifierCarry& carry, ClassifiedBlock* out) {
  if (block_count == 0) return;
  WorkingCarry local(carry);
  const Avx512Tables tables = avx512_tables();
  const uint8_t* const pairs_end = bytes + (block_count & ~size_t{1}) * 64;
  const uint8_t* block = bytes;
  for (; block != pairs_end; block += 128, out += 2) {
    out[0] = classify_block_avx512(block, tables, local);
    out[1] = classify_block_avx512(block + 64, tables, local);
  }
  if (block_count & 1) out[0] = classify_block_avx512(block, tables, local);
  carry = local.to_carry(bytes[block_count * 64 - 1] == '\\');
}

#else

// Not an x86-64 build: cpu_has_avx512() is false, so this is never selected.
RawMasks avx512_kernel(const uint8_t* block64) { return scalar_kernel(block64); }
void avx512_classify_blocks(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                            ClassifiedBlock* out) {
  scalar_classify_blocks(bytes, block_count, carry, out);
}

#endif

}  // namespace jolvan
