// Full-block and tail classification on top of a kernel and the combination step.
#include "classification_kernel/classify.h"

#include <bit>
#include <cassert>
#include <cstring>

namespace jolvan {
namespace {

uint64_t low_bits(size_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// Backslash-run carry after the n real bytes of a tail, given the carry before them.
uint8_t tail_backslash_run(uint64_t real_backslashes, size_t n, uint8_t run_before) {
  const int trailing = std::countl_one(real_backslashes << (64 - n));
  if (trailing == 0) return 2;
  if (static_cast<size_t>(trailing) == n && run_before != 2) {
    // The whole tail continues the carried run: an odd run (0) stays odd after an even
    // number of bytes, an even run (1) after an odd number turns odd, and so on.
    return static_cast<uint8_t>((n & 1) ^ run_before);
  }
  return static_cast<uint8_t>((trailing & 1) ^ 1);  // 1 for an even run, 0 for an odd one
}

}  // namespace

ClassifiedBlock classify(const uint8_t* block64, ClassifierCarry& carry) {
  return classify_with(active_kernel(), block64, carry);
}

void classify_blocks(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                     ClassifiedBlock* out) {
  active_kernel().blocks(bytes, block_count, carry, out);
}

ClassifiedBlock classify_tail(const uint8_t* bytes, size_t n, ClassifierCarry& carry) {
  return classify_tail_with(active_kernel(), bytes, n, carry);
}

ClassifiedBlock classify_with(const KernelDescriptor& kernel, const uint8_t* block64,
                              ClassifierCarry& carry) {
  return combine(kernel.fn(block64), carry);
}

void classify_blocks_with(const KernelDescriptor& kernel, const uint8_t* bytes,
                          size_t block_count, ClassifierCarry& carry, ClassifiedBlock* out) {
  kernel.blocks(bytes, block_count, carry, out);
}

ClassifiedBlock classify_tail_with(const KernelDescriptor& kernel, const uint8_t* bytes, size_t n,
                                   ClassifierCarry& carry) {
  assert(n <= 63);
  if (n == 0) return ClassifiedBlock{};  // nothing to classify; the carry stays as it is
  // Spaces are whitespace: they start nothing, close nothing and contain no quote, so the
  // masks of the real bytes come out as in a full block.
  alignas(64) uint8_t padded[64];
  std::memset(padded, ' ', sizeof padded);
  std::memcpy(padded, bytes, n);

  const uint8_t run_before = carry.backslash_run;
  const RawMasks raw = kernel.fn(padded);
  uint64_t value_boundaries = 0;
  ClassifiedBlock block = combine_detail::combine_with_boundaries(raw, carry, value_boundaries);

  // The padding made the last byte look like whitespace; take the carries from the real
  // bytes instead, so the next buffer continues as if the source had not been cut here.
  const uint64_t real = low_bits(n);
  block.positions &= real;
  block.opens &= real;
  block.closes &= real;
  carry.after_separator = static_cast<uint8_t>((value_boundaries >> (n - 1)) & 1);
  carry.backslash_run = tail_backslash_run(raw.backslashes & real, n, run_before);
  return block;
}

}  // namespace jolvan
