// The records stage 1 works with: the six raw per-byte masks of one 64-byte block, the
// state carried from block to block, and the three masks stage 2 walks.
#pragma once

#include <cstddef>
#include <cstdint>

namespace jolvan {

// The bytes of one block; every block of a buffer but its tail is full.
inline constexpr std::size_t kBlockBytes = 64;

// Bit i of every mask describes byte i of the block.
// Raw masks depend on the block's bytes alone; every kernel must produce the same ones.
struct RawMasks {
  uint64_t separators = 0;   // , : [ { ] }
  uint64_t whitespace = 0;   // space, tab, line feed, carriage return
  uint64_t quotes = 0;       // "
  uint64_t backslashes = 0;  // backslash
  uint64_t opens = 0;        // [ {
  uint64_t closes = 0;       // ] }

  friend bool operator==(const RawMasks&, const RawMasks&) = default;
};

// State that crosses block and buffer boundaries. The defaults are the state at the start of
// a source: outside strings, "after a separator" (so a value at byte 0 is seen), no backslashes.
struct ClassifierCarry {
  uint8_t in_string = 0;        // 1 when the previous block ended inside a string
  uint8_t after_separator = 1;  // 1 when the previous byte was a quote, separator or whitespace
  uint8_t backslash_run = 2;    // 2: no run; 0: odd-length run ended the block; 1: even-length

  friend bool operator==(const ClassifierCarry&, const ClassifierCarry&) = default;
};

// Stage-1 result for one block: where stage 2 must stop, and the brackets outside strings.
struct ClassifiedBlock {
  uint64_t positions = 0;  // unescaped quotes, separators outside strings, atom starts
  uint64_t opens = 0;      // [ { outside strings
  uint64_t closes = 0;     // ] } outside strings

  friend bool operator==(const ClassifiedBlock&, const ClassifiedBlock&) = default;
};

}  // namespace jolvan
