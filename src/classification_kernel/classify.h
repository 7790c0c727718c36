// Stage 1 for callers: classify full 64-byte blocks and a buffer's last partial block with the
// process's active kernel (or a given one), continuing the carry across blocks and buffers.
#pragma once

#include <cstddef>
#include <cstdint>

#include "classification_kernel/combine.h"
#include "classification_kernel/kernel.h"
#include "classification_kernel/masks.h"

namespace jolvan {

// One full block: active kernel, then the combination step.
ClassifiedBlock classify(const uint8_t* block64, ClassifierCarry& carry);

// block_count consecutive full blocks starting at bytes, written to out[0..block_count).
// Looks the active kernel up once for the whole run of blocks.
void classify_blocks(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                     ClassifiedBlock* out);

// The last n (1..63) bytes of a buffer; n = 0 classifies nothing. Bits n..63 of the result are
// zero, and the carry is left exactly as if the next buffer's bytes had followed in this block.
ClassifiedBlock classify_tail(const uint8_t* bytes, size_t n, ClassifierCarry& carry);

// The same three operations with an explicitly chosen kernel, for the engine (which may be
// given one), tests and benchmarks that compare kernels.
ClassifiedBlock classify_with(const KernelDescriptor& kernel, const uint8_t* block64,
                              ClassifierCarry& carry);
void classify_blocks_with(const KernelDescriptor& kernel, const uint8_t* bytes,
                          size_t block_count, ClassifierCarry& carry, ClassifiedBlock* out);
ClassifiedBlock classify_tail_with(const KernelDescriptor& kernel, const uint8_t* bytes, size_t n,
                                   ClassifierCarry& carry);

}  // namespace jolvan
