// The AVX2 stage-1 kernel: two 32-byte passes of byte compares. Compiled for AVX2 through a
// function attribute only, so the binary still runs on CPUs without it.
#include "classification_kernel/kernel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace jolvan {

#if defined(__x86_64__)
namespace {

struct HalfMasks {
    uint32_t separators, whitespace, quotes, backslashes, opens, closes;
};

__attribute__((target("avx2"))) inline uint32_t to_bits(__m256i byte_mask) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(byte_mask));
}

__attribute__((target("avx2"))) inline __m256i equals(__m256i bytes, char value) {
    return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(value));
}

__attribute__((target("avx2"))) HalfMasks classify_half(const uint8_t* half32) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(half32));
    // Clearing bit 5 maps '{' onto '[' and '}' onto ']', and no other byte onto either.
    const __m256i folded = _mm256_and_si256(bytes, _mm256_set1_epi8(static_cast<char>(0xDF)));
    const __m256i opens = equals(folded, '[');
    const __m256i closes = equals(folded, ']');
    const __m256i separators = _mm256_or_si256(
        _mm256_or_si256(opens, closes), _mm256_or_si256(equals(bytes, ','), equals(bytes, ':')));
    const __m256i whitespace = _mm256_or_si256(_mm256_or_si256(equals(bytes, ' '), equals(bytes, '\t')),
                                               _mm256_or_si256(equals(bytes, '\n'), equals(bytes, '\r')));
    return HalfMasks{
        .separators = to_bits(separators),
        .whitespace = to_bits(whitespace),
        .quotes = to_bits(equals(bytes, '"')),
        .backslashes = to_bits(equals(bytes, '\\')),
        .opens = to_bits(opens),
        .closes = to_bits(closes),
    };
}

inline uint64_t join(uint32_t low, uint32_t high) {
    return static_cast<uint64_t>(low) | (static_cast<uint64_t>(high) << 32);
}

}  // namespace

__attribute__((target("avx2"))) RawMasks avx2_kernel(const uint8_t* block64) {
    const HalfMasks low = classify_half(block64);
    const HalfMasks high = classify_half(block64 + 32);
    return RawMasks{
        .separators = join(low.separators, high.separators),
        .whitespace = join(low.whitespace, high.whitespace),
        .quotes = join(low.quotes, high.quotes),
        .backslashes = join(low.backslashes, high.backslashes),
        .opens = join(low.opens, high.opens),
        .closes = join(low.closes, high.closes),
    };
}

#else

// Not an x86-64 build: cpu_has_avx2() is false, so this is never selected.
RawMasks avx2_kernel(const uint8_t* block64) { return scalar_kernel(block64); }

#endif

}  // namespace jolvan
