// The AVX2 stage-1 kernel: two 32-byte passes of byte compares. Compiled for AVX2 through a
// function attribute only, so the binary still runs on CPUs without it.
#include "classification_kernel/kernel.h"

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

// Clearing bit 5 maps '{' onto '[' and '}' onto ']', and no other byte onto either.
JOLVAN_AVX2_HELPER __m256i fold_braces(__m256i bytes) {
  return _mm256_and_si256(bytes, _mm256_set1_epi8(static_cast<char>(0xDF)));
}

JOLVAN_AVX2_HELPER __m256i opens(__m256i bytes) { return equals(fold_braces(bytes), '['); }

JOLVAN_AVX2_HELPER __m256i closes(__m256i bytes) { return equals(fold_braces(bytes), ']'); }

JOLVAN_AVX2_HELPER __m256i separators(__m256i bytes) {
  return _mm256_or_si256(_mm256_or_si256(opens(bytes), closes(bytes)),
                         _mm256_or_si256(equals(bytes, ','), equals(bytes, ':')));
}

JOLVAN_AVX2_HELPER __m256i whitespace(__m256i bytes) {
  return _mm256_or_si256(_mm256_or_si256(equals(bytes, ' '), equals(bytes, '\t')),
                         _mm256_or_si256(equals(bytes, '\n'), equals(bytes, '\r')));
}

// The low half's byte mask gives bits 0..31, the high half's bits 32..63.
JOLVAN_AVX2_HELPER uint64_t to_bits(__m256i low, __m256i high) {
  const uint32_t low_bits = static_cast<uint32_t>(_mm256_movemask_epi8(low));
  const uint32_t high_bits = static_cast<uint32_t>(_mm256_movemask_epi8(high));
  return static_cast<uint64_t>(low_bits) | (static_cast<uint64_t>(high_bits) << 32);
}

#undef JOLVAN_AVX2_HELPER

}  // namespace

__attribute__((target("avx2"), always_inline)) inline RawMasks avx2_masks(const uint8_t* block64) {
  const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block64));
  const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block64 + 32));
  return RawMasks{
      .separators = to_bits(separators(low), separators(high)),
      .whitespace = to_bits(whitespace(low), whitespace(high)),
      .quotes = to_bits(equals(low, '"'), equals(high, '"')),
      .backslashes = to_bits(equals(low, '\\'), equals(high, '\\')),
      .opens = to_bits(opens(low), opens(high)),
      .closes = to_bits(closes(low), closes(high)),
  };
}

__attribute__((target("avx2"))) RawMasks avx2_kernel(const uint8_t* block64) {
  return avx2_masks(block64);
}

// The kernel inlined into the block loop, as for AVX-512.
__attribute__((target("avx2"))) void avx2_classify_blocks(const uint8_t* bytes, size_t block_count,
                                                          ClassifierCarry& carry,
                                                          ClassifiedBlock* out) {
  ClassifierCarry local = carry;
  for (size_t i = 0; i < block_count; ++i) {
    __builtin_prefetch(bytes + i * 64 + kPrefetchDistance);
    out[i] = combine(avx2_masks(bytes + i * 64), local);
  }
  carry = local;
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
