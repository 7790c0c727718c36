// The AVX-512 stage-1 kernel: one 64-byte pass whose compares yield the 64-bit masks directly.
// Compiled for AVX-512F/BW through a function attribute only, so the binary runs anywhere.
#include "classification_kernel/kernel.h"

#include "classification_kernel/combine.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jolvan {

// How far ahead of the block being classified its bytes are asked for (a hint only: a
// prefetch past the end of the buffer is harmless).
constexpr size_t kPrefetchDistance = 2048;

#if defined(__x86_64__)
namespace {

__attribute__((target("avx512f,avx512bw"))) inline uint64_t equals(__m512i bytes, char value) {
  return _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(value));
}

}  // namespace

__attribute__((target("avx512f,avx512bw"), always_inline)) inline RawMasks avx512_masks(
    const uint8_t* block64) {
  const __m512i bytes = _mm512_loadu_si512(block64);
  // Clearing bit 5 maps '{' onto '[' and '}' onto ']', and no other byte onto either.
  const __m512i folded = _mm512_and_si512(bytes, _mm512_set1_epi8(static_cast<char>(0xDF)));
  const uint64_t opens = equals(folded, '[');
  const uint64_t closes = equals(folded, ']');
  // Tab (9) and line feed (10) are the bytes whose value minus 9 is below 2, unsigned.
  const uint64_t tab_or_line_feed =
      _mm512_cmplt_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8(9)), _mm512_set1_epi8(2));
  return RawMasks{
      .separators = opens | closes | equals(bytes, ',') | equals(bytes, ':'),
      .whitespace = equals(bytes, ' ') | equals(bytes, '\r') | tab_or_line_feed,
      .quotes = equals(bytes, '"'),
      .backslashes = equals(bytes, '\\'),
      .opens = opens,
      .closes = closes,
  };
}

__attribute__((target("avx512f,avx512bw"))) RawMasks avx512_kernel(const uint8_t* block64) {
  return avx512_masks(block64);
}

// The kernel inlined into the block loop: no call per block, so the loads of the next blocks
// overlap with the combination step of the current one.
__attribute__((target("avx512f,avx512bw"))) void avx512_classify_blocks(const uint8_t* bytes,
                                                                        size_t block_count,
                                                                        ClassifierCarry& carry,
                                                                        ClassifiedBlock* out) {
  ClassifierCarry local = carry;
  for (size_t i = 0; i < block_count; ++i) {
    __builtin_prefetch(bytes + i * 64 + kPrefetchDistance);
    out[i] = combine(avx512_masks(bytes + i * 64), local);
  }
  carry = local;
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
