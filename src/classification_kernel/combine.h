// The kernel-independent half of stage 1: turns one block's raw masks and the carry into the
// block's positions, opens and closes, and advances the carry. Inline: it runs once per block.
#pragma once

#include <bit>
#include <cstdint>

#include "classification_kernel/masks.h"

namespace jolvan {

namespace combine_detail {

inline constexpr uint64_t kEvenBits = 0x5555555555555555ULL;
inline constexpr uint64_t kOddBits = 0xAAAAAAAAAAAAAAAAULL;

// escaped_bytes for a block that holds at least one backslash.
inline uint64_t escaped_bytes_in_runs(uint64_t backslashes, uint8_t& run) {
  const uint64_t b = backslashes;
  const bool carried = run != 2;

  // A run start is a backslash whose preceding byte is not one. When a run is carried in,
  // byte 0 continues it rather than starting a new one.
  uint64_t starts = b & ~(b << 1);
  starts &= ~static_cast<uint64_t>(carried);

  // Adding a run's start bit to the run ripples a carry to the first byte after it. A run
  // that starts on an odd bit and has odd length ends on an even bit, and vice versa, so the
  // two parities are handled separately and only the byte after an odd run survives.
  const uint64_t from_odd_starts = ~b & kEvenBits & (b + (starts & kOddBits));
  const uint64_t from_even_starts = ~b & kOddBits & (b + (starts & kEvenBits));
  uint64_t escaped = from_odd_starts | from_even_starts;

  // The leading run continues the carried one: its first non-backslash byte (bit f, found
  // as the lowest zero bit of b) is escaped when carried + f backslashes make an odd count.
  // Odd carried run (0) needs f even; even carried run (1) needs f odd; no run (2): nothing.
  const uint64_t first_non_backslash = ~b & (b + 1);  // 0 when the block is all backslashes
  const uint64_t parity_needed = run == 0 ? kEvenBits : (run == 1 ? kOddBits : 0);
  escaped |= first_non_backslash & parity_needed;

  // Describe the run that ends this block for the next one.
  const int trailing = std::countl_one(b);
  uint8_t next = trailing == 0 ? 2 : static_cast<uint8_t>((trailing & 1) ^ 1);
  if (trailing == 64 && carried) next = run;  // 64 more backslashes keep the parity
  run = next;
  return escaped;
}

// Marks every byte that directly follows an odd-length run of backslashes, including a run
// that began in earlier blocks (described by `run`), and returns the carry for the next block.
inline uint64_t escaped_bytes(uint64_t backslashes, uint8_t& run) {
  if (backslashes == 0) {
    // Most blocks hold no backslash: only byte 0 can be escaped, by an odd run carried in.
    const uint64_t escaped = run == 0 ? 1 : 0;
    run = 2;
    return escaped;
  }
  return escaped_bytes_in_runs(backslashes, run);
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
// the backslash-run carry.
inline uint64_t unescaped_quotes(const RawMasks& raw, ClassifierCarry& carry) {
  return raw.quotes & ~escaped_bytes(raw.backslashes, carry.backslash_run);
}

// The masks of a block once its in-string mask is known (all ones from an opening quote up to,
// not including, its closing quote). Also returns the bytes after which a value may start
// (unescaped quotes, separators outside strings, whitespace): bit 63 is the next carry, and the
// tail rule needs the mask's last real bit.
inline ClassifiedBlock masks_given_strings(const RawMasks& raw, uint64_t real_quotes,
                                           uint64_t in_string, uint64_t after_separator,
                                           uint64_t& value_boundaries) {
  const uint64_t quotes_and_separators = real_quotes | (raw.separators & ~in_string);
  value_boundaries = quotes_and_separators | raw.whitespace;

  const uint64_t follows_boundary = (value_boundaries << 1) | after_separator;
  const uint64_t atom_starts = ~(raw.whitespace | in_string) & follows_boundary;

  return ClassifiedBlock{
      .positions = quotes_and_separators | atom_starts,
      .opens = raw.opens & ~in_string,
      .closes = raw.closes & ~in_string,
  };
}

// Second half, given the prefix XOR of those quotes (which a kernel may compute with an
// instruction of its own).
inline ClassifiedBlock combine_quoted(const RawMasks& raw, uint64_t real_quotes,
                                     uint64_t quote_parity, ClassifierCarry& carry,
                                     uint64_t& value_boundaries) {
  const uint64_t in_string = quote_parity ^ (0 - static_cast<uint64_t>(carry.in_string));
  carry.in_string = static_cast<uint8_t>(in_string >> 63);
  const ClassifiedBlock block = masks_given_strings(raw, real_quotes, in_string,
                                                    carry.after_separator, value_boundaries);
  carry.after_separator = static_cast<uint8_t>(value_boundaries >> 63);
  return block;
}

// The whole combination step, with the portable prefix XOR.
inline ClassifiedBlock combine_with_boundaries(const RawMasks& raw, ClassifierCarry& carry,
                                               uint64_t& value_boundaries) {
  const uint64_t real_quotes = unescaped_quotes(raw, carry);
  return combine_quoted(raw, real_quotes, prefix_xor(real_quotes), carry, value_boundaries);
}

}  // namespace combine_detail

// The carry as the block loops keep it while they run: whole registers instead of bytes, so
// that nothing passes through memory from one block to the next. Of the backslash run only its
// parity matters inside the loop (an even run escapes the same bytes as no run at all); whether
// the last byte classified is a backslash restores the three-valued carry at the end.
struct LoopCarry {
  uint64_t in_string;        // all ones when the last block ended inside a string, else zero
  uint64_t after_separator;  // 0 or 1, as in ClassifierCarry
  uint64_t odd_backslashes;  // 1 when the last block ended with an odd-length backslash run

  explicit LoopCarry(const ClassifierCarry& carry)
      : in_string(0 - static_cast<uint64_t>(carry.in_string)),
        after_separator(carry.after_separator),
        odd_backslashes(carry.backslash_run == 0 ? 1 : 0) {}

  // The carry after the blocks that ended with `last_byte`.
  ClassifierCarry to_carry(uint8_t last_byte) const {
    const bool ends_in_backslash = last_byte == '\\';
    return ClassifierCarry{
        .in_string = static_cast<uint8_t>(in_string & 1),
        .after_separator = static_cast<uint8_t>(after_separator),
        .backslash_run = static_cast<uint8_t>(!ends_in_backslash ? 2 : (odd_backslashes ? 0 : 1)),
    };
  }
};

namespace combine_detail {

// escaped_bytes for the loop carry. A carried odd run escapes byte 0; a backslash there is then
// escaped itself and starts no run, so the runs of the block proper begin afresh.
inline uint64_t loop_escaped_bytes(uint64_t backslashes, uint64_t& odd_run) {
  const uint64_t carried_escape = odd_run;  // bit 0 only
  if (backslashes == 0) {
    // Most blocks hold no backslash: only byte 0 can be escaped. Predicted well, and cheaper
    // than the general sums below.
    odd_run = 0;
    return carried_escape;
  }
  const uint64_t b = backslashes & ~carried_escape;
  const uint64_t starts = b & ~(b << 1);
  // As in escaped_bytes_in_runs: the sum ripples from a run's start to the byte after it, and
  // only a run of odd length lands on a bit of the other parity than its start. A run that
  // starts on an odd bit and reaches byte 63 has odd length; its sum overflows.
  uint64_t from_odd_starts;
  const bool odd_run_at_end = __builtin_add_overflow(b, starts & kOddBits, &from_odd_starts);
  const uint64_t from_even_starts = b + (starts & kEvenBits);
  odd_run = odd_run_at_end ? 1 : 0;
  return (~b & kEvenBits & from_odd_starts) | (~b & kOddBits & from_even_starts) |
         carried_escape;
}

// The first half of the combination step for the loop carry: the unescaped quotes.
inline uint64_t loop_unescaped_quotes(const RawMasks& raw, LoopCarry& carry) {
  return raw.quotes & ~loop_escaped_bytes(raw.backslashes, carry.odd_backslashes);
}

// The second half for the loop carry, given the prefix XOR of the unescaped quotes.
inline ClassifiedBlock loop_combine_quoted(const RawMasks& raw, uint64_t real_quotes,
                                           uint64_t quote_parity, LoopCarry& carry) {
  const uint64_t in_string = quote_parity ^ carry.in_string;
  carry.in_string = static_cast<uint64_t>(static_cast<int64_t>(in_string) >> 63);
  uint64_t value_boundaries;
  const ClassifiedBlock block = masks_given_strings(raw, real_quotes, in_string,
                                                    carry.after_separator, value_boundaries);
  carry.after_separator = value_boundaries >> 63;
  return block;
}

}  // namespace combine_detail

// Combines one full block's raw masks with the carry and advances the carry.
inline ClassifiedBlock combine(const RawMasks& raw, ClassifierCarry& carry) {
  uint64_t unused_boundaries;
  return combine_detail::combine_with_boundaries(raw, carry, unused_boundaries);
}

}  // namespace jolvan
