// The scalar stage-1 kernel: the reference that every vector kernel must match bit for bit.
#include <array>

#include "classification_kernel/combine.h"
#include "classification_kernel/kernel.h"

namespace jolvan {
namespace {

// One bit per raw mask a byte can belong to.
enum ByteClass : uint8_t {
  kSeparator = 1 << 0,
  kWhitespace = 1 << 1,
  kQuote = 1 << 2,
  kBackslash = 1 << 3,
  kOpen = 1 << 4,
  kClose = 1 << 5,
};

constexpr std::array<uint8_t, 256> make_byte_classes() {
  std::array<uint8_t, 256> classes{};
  for (uint8_t ws : {' ', '\t', '\n', '\r'}) classes[ws] = kWhitespace;
  classes['"'] = kQuote;
  classes['\\'] = kBackslash;
  classes[','] = kSeparator;
  classes[':'] = kSeparator;
  classes['['] = kSeparator | kOpen;
  classes['{'] = kSeparator | kOpen;
  classes[']'] = kSeparator | kClose;
  classes['}'] = kSeparator | kClose;
  return classes;
}

constexpr std::array<uint8_t, 256> kByteClasses = make_byte_classes();

}  // namespace

RawMasks scalar_kernel(const uint8_t* block64) {
  RawMasks masks;
  for (unsigned i = 0; i < 64; ++i) {
    const uint8_t byte_class = kByteClasses[block64[i]];
    // Each flag moves to bit i of its mask without a branch.
    masks.separators |= static_cast<uint64_t>(byte_class & kSeparator) << i;
    masks.whitespace |= static_cast<uint64_t>((byte_class & kWhitespace) >> 1) << i;
    masks.quotes |= static_cast<uint64_t>((byte_class & kQuote) >> 2) << i;
    masks.backslashes |= static_cast<uint64_t>((byte_class & kBackslash) >> 3) << i;
    masks.opens |= static_cast<uint64_t>((byte_class & kOpen) >> 4) << i;
    masks.closes |= static_cast<uint64_t>((byte_class & kClose) >> 5) << i;
  }
  return masks;
}

void scalar_classify_blocks(const uint8_t* bytes, size_t block_count, ClassifierCarry& carry,
                            ClassifiedBlock* out) {
  // A local copy keeps the carry in registers across the loop.
  ClassifierCarry local = carry;
  for (size_t i = 0; i < block_count; ++i) out[i] = combine(scalar_kernel(bytes + i * 64), local);
  carry = local;
}

}  // namespace jolvan
