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

__attribute__((target("avx512f,avx512bw"), always_inline)) inline RawMasks avx512_masks(
    const uint8_t* block64, __m512i whitespace_table, __m512i comma_colon_table) {
  const __m512i bytes = _mm512_loadu_si512(block64);
  // Clearing bit 5 maps '{' onto '[' and '}' onto ']', and no other byte onto either.
  const __m512i folded = _mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xDF)));
  const uint64_t opens = equals(folded, '[');
  const uint64_t closes = equals(folded, ']');
  return RawMasks{
      .separators = opens | closes | members(bytes, comma_colon_table),
      .whitespace = members(bytes, whitespace_table),
      .quotes = equals(bytes, '"'),
      .backslashes = equals(bytes, '\\'),
      .opens = opens,
      .closes = closes,
  };
}

__attribute__((target("avx512f,avx512bw"), always_inline)) inline RawMasks avx512_masks(
    const uint8_t* block64) {
  return avx512_masks(block64, member_table_512({' ', '\t', '\n', '\r'}), member_table_512({',', ':'}));
}

__attribute__((target("avx512f,avx512bw"))) RawMasks avx512_kernel(const uint8_t* block64) {
  return avx512_masks(block64);
}

// The kernel inlined into the block loop: no call per block, so the loads of the next blocks
// overlap with the combination step of the current one. The combination step is the shared one,
// with the prefix XOR done by carry-less multiplication (every AVX-512 CPU has it;
// cpu_has_avx512() checks).
__attribute__((target("avx512f,avx512bw,pclmul"))) void avx512_classify_blocks(
    const uint8_t* bytes, size_t block_count, ClassifierCarry& carry, ClassifiedBlock* out) {
  if (block_count == 0) return;
  WorkingCarry local(carry);
  uint64_t unused_boundaries;
  const __m512i whitespace_table = member_table_512({' ', '\t', '\n', '\r'});
  const __m512i comma_colon_table = member_table_512({',', ':'});
  for (size_t i = 0; i < block_count; ++i) {
    __builtin_prefetch(bytes + i * 64 + kPrefetchDistance);
    const RawMasks raw = avx512_masks(bytes + i * 64, whitespace_table, comma_colon_table);
    const uint64_t real_quotes = combine_detail::unescaped_quotes(raw, local);
    out[i] = combine_detail::combine_quoted(raw, real_quotes, clmul_prefix_xor(real_quotes),
                                            local, unused_boundaries);
  }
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
