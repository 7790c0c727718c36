// The kernel-independent half of stage 1: turns one block's raw masks and the carry into the
// block's positions, opens and closes, and advances the carry. Inline: it runs once per block.
// Every path (one block at a time, the tail, and each kernel's block loop) runs these same
// functions; only the prefix XOR may be an instruction of the kernel's own.
#pragma once

#include <cstdint>

#include "classification_kernel/masks.h"

namespace jolvan {

// The carry as the combination step works with it: whole registers instead of bytes, so that
// a block loop passes nothing through memory from one block to the next. Of the backslash run
// only its parity matters while blocks are combined (an even run escapes the same bytes as no
// run at all); whether the last byte combined is a backslash restores the three-valued
// ClassifierCarry afterwards.
// The string state is kept the other way round, as "outside", because the combination step
// masks with the bytes outside strings: XORing the quote parity with it gives them directly.
struct WorkingCarry {
  uint64_t outside_string;   // all ones when the last block ended outside strings, else zero
  uint64_t after_separator;  // 0 or 1, as in ClassifierCarry
  uint64_t odd_backslashes;  // 1 when the last block ended with an odd-length backslash run

  explicit WorkingCarry(const ClassifierCarry& carry)
      : outside_string(static_cast<uint64_t>(carry.in_string) - 1),
        after_separator(carry.after_separator),
        odd_backslashes(carry.backslash_run == 0 ? 1 : 0) {}

  // The carry after blocks whose last byte is (or is not) a backslash.
  ClassifierCarry to_carry(bool ends_in_backslash) const {
    return ClassifierCarry{
        .in_string = static_cast<uint8_t>(~outside_string & 1),
        .after_separator = static_cast<uint8_t>(after_separator),
        .backslash_run = static_cast<uint8_t>(!ends_in_backslash ? 2 : (odd_backslashes ? 0 : 1)),
    };
  }
};

namespace combine_detail {

inline constexpr uint64_t kEvenBits = 0x5555555555555555ULL;
inline constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;

// Marks every byte that directly follows an odd-length run of backslashes, including a run
// carried in from earlier blocks, and advances the carried parity. A carried odd run escapes
// byte 0; a backslash there is then escaped itself and starts no run, so the runs of the block
// proper begin afresh.
inline uint64_t escaped_bytes(uint64_t backslashes, uint64_t& odd_run) {
  const uint64_t carried_escape = odd_run;  // bit 0 only
  if (backslashes == 0) {
    // Most blocks hold no backslash: only byte 0 can be escaped. Predicted well, and cheaper
    // than the sums below.
    odd_run = 0;
    return carried_escape;
  }
  const uint64_t b = backslashes & ~carried_escape;
  const uint64_t starts = b & ~(b << 1);  // backslashes whose preceding byte is not one
  // Adding a run's start bit to the run ripples a carry to the first byte after it. A run that
  // starts on an odd bit and has odd length ends on an even bit, and vice versa, so the two
  // parities are handled separately and only the byte after an odd run survives. A run that
  // starts on an odd bit and reaches byte 63 has odd length; its sum overflows.
  uint64_t from_odd_starts;
  const bool odd_run_at_end = __builtin_add_overflow(b, starts & kOddBits, &from_odd_starts);
  const uint64_t from_even_starts = b + (starts & kEvenBits);
  odd_run = odd_run_at_end ? 1 : 0;
  return (~b & kEvenBits & from_odd_starts) | (~b & kOddBits & from_even_starts) |
         carried_escape;
}

// Prefix XOR: bit i of the result is the XOR of bits 0..i of x.
inline uint64_t prefix_xor(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

// First half of the combination step: the quotes that no odd backslash run escapes. Advances
// the backslash-run parity.
inline uint64_t unescaped_quotes(const RawMasks& raw, WorkingCarry& carry) {
  return raw.quotes & ~escaped_bytes(raw.backslashes, carry.odd_backslashes);
}

// Second half, given the prefix XOR of those quotes (which a kernel may compute with an
// instruction of its own). Also returns the bytes after which a value may start (unescaped
// quotes, separators outside strings, whitespace); the tail rule needs that mask's last real bit.
inline ClassifiedBlock combine_quoted(const RawMasks& raw, uint64_t real_quotes,
                                     uint64_t quote_parity, WorkingCarry& carry,
                                     uint64_t& value_boundaries) {
  // Inside a string: from an opening quote (inclusive) to its closing quote (exclusive).
  const uint64_t outside = quote_parity ^ carry.outside_string;
  carry.outside_string = static_cast<uint64_t>(static_cast<int64_t>(outside) >> 63);

  const uint64_t quotes_and_separators = real_quotes | (raw.separators & outside);
  value_boundaries = quotes_and_separators | raw.whitespace;

  // Bit 0 of the shifted mask is clear, so adding the carried bit sets it: one address
  // computation instead of a shift and an OR.
  const uint64_t follows_boundary = (value_boundaries << 1) + carry.after_separator;
  const uint64_t atom_starts = outside & ~raw.whitespace & follows_boundary;
  carry.after_separator = value_boundaries >> 63;

  return ClassifiedBlock{
      .positions = quotes_and_separators | atom_starts,
      .opens = raw.opens & outside,
      .closes = raw.closes & outside,
  };
}

// The whole combination step for one block, with the portable prefix XOR.
inline ClassifiedBlock combine_with_boundaries(const RawMasks& raw, ClassifierCarry& carry,
                                               uint64_t& value_boundaries) {
  WorkingCarry local(carry);
  const uint64_t real_quotes = unescaped_quotes(raw, local);
  const ClassifiedBlock block =
      combine_quoted(raw, real_quotes, prefix_xor(real_quotes), local, value_boundaries);
  carry = local.to_carry((raw.backslashes >> 63) != 0);
  return block;
}

}  // namespace combine_detail

// Combines one full block's raw masks with the carry and advances the carry.
inline ClassifiedBlock combine(const RawMasks& raw, ClassifierCarry& carry) {
  uint64_t unused_boundaries;
  return combine_detail::combine_with_boundaries(raw, carry, unused_boundaries);
}

}  // namespace jolvan
