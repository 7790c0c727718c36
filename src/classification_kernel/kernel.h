// Stage-1 kernels (64 bytes -> RawMasks) and the one-time, process-wide choice among them.
// Every kernel returns exactly what scalar_kernel returns for the same 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "classification_kernel/masks.h"

namespace jolvan {

// How far ahead of the block being classified the vector kernels ask for its bytes (a hint
// only: a prefetch past the end of the buffer is harmless).
inline constexpr std::size_t kPrefetchDistance = 2048;

using KernelFn = RawMasks (*)(const uint8_t* block64);
// The kernel fused with the combination step over block_count consecutive full blocks.
using BlocksFn = void (*)(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                          ClassifiedBlock* out);

// One kernel: its name, the kernel itself, its block loop, and whether this CPU can run it.
struct KernelDescriptor {
  const char* name;  // "avx512", "avx2" or "scalar"
  KernelFn fn;
  BlocksFn blocks;
  bool (*available)();
};

// Every kernel, scalar first, whether or not this CPU can run it.
std::span<const KernelDescriptor> all_kernels();

// The reference byte loop; runs anywhere.
RawMasks scalar_kernel(const uint8_t* block64);
// Vector kernels. Call them only when the matching cpu_has_* answers true.
RawMasks avx2_kernel(const uint8_t* block64);
RawMasks avx512_kernel(const uint8_t* block64);

// The kernels fused with the combination step over consecutive full blocks; each gives
// exactly what combining its kernel's masks block by block gives.
void scalar_classify_blocks(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                            ClassifiedBlock* out);
void avx2_classify_blocks(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                          ClassifiedBlock* out);
void avx512_classify_blocks(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                            ClassifiedBlock* out);

// Run-time CPU (and operating-system) support for the vector kernels.
bool cpu_has_avx2();
bool cpu_has_avx512();  // AVX-512F and AVX-512BW (and PCLMULQDQ, BMI1, BMI2: all have them)

// Picks a kernel from the JOLVAN_KERNEL value (null when unset) and the CPU's features.
// A recognised, supported name (exact, case-sensitive) wins; anything else silently falls back
// to the best kernel the CPU supports.
const KernelDescriptor& select_kernel(const char* env_value_or_null, bool has_avx2,
                                      bool has_avx512);

// The kernel of this process, chosen on first use from JOLVAN_KERNEL and the CPU.
// Safe to call from several threads at once; later changes of the variable have no effect.
const KernelDescriptor& active_kernel();

}  // namespace jolvan
