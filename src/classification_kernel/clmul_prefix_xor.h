// Prefix XOR by carry-less multiplication, for the vector block loops on x86-64.
#pragma once

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>

namespace jolvan {

// Bit i of the result is the XOR of bits 0..i of x: the carry-less product of x and all ones.
// One multiplication instead of six dependent shift-XOR pairs. Only for callers compiled for
// PCLMULQDQ whose CPU has it.
__attribute__((target("pclmul"), always_inline)) inline uint64_t clmul_prefix_xor(uint64_t x) {
  const __m128i product = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(x)),
                                               _mm_set1_epi8(static_cast<char>(0xFF)), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(product));
}

}  // namespace jolvan

#endif
