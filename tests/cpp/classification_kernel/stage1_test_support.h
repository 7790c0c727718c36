// Test helpers for stage 1: run a source through the classifier buffer by buffer, an
// independent byte-at-a-time classifier written from the definitions, and mask comparison.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "classification_kernel/classify.h"
#include "classification_kernel/kernel.h"
#include "support/test_data.h"

namespace jolvan::testing {

// Per-byte flags of a whole source, indexed by absolute offset.
struct StructuralIndex {
  std::vector<uint8_t> positions, opens, closes;
  size_t bits_past_tail = 0;  // bits a tail classification set beyond its real bytes

  explicit StructuralIndex(size_t size) : positions(size), opens(size), closes(size) {}
};

// Concatenates pieces; spelled out as appends because chains of operator+ on temporaries
// trip false -Wrestrict warnings in g++ 12.
inline std::string joined(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (std::string_view piece : pieces) text.append(piece);
  return text;
}

inline const uint8_t* bytes_of(std::string_view text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

inline void record_block(const ClassifiedBlock& block, size_t offset, size_t length,
                         StructuralIndex& index) {
  for (size_t bit = 0; bit < 64; ++bit) {
    const uint8_t p = (block.positions >> bit) & 1, o = (block.opens >> bit) & 1,
                  c = (block.closes >> bit) & 1;
    if (bit >= length) {
      index.bits_past_tail += p + o + c;
      continue;
    }
    index.positions[offset + bit] = p;
    index.opens[offset + bit] = o;
    index.closes[offset + bit] = c;
  }
}

// Classifies one buffer the way the engine does: full blocks in one call, then the tail.
inline void classify_buffer(const KernelDescriptor& kernel, std::string_view buffer, size_t base,
                            ClassifierCarry& carry, StructuralIndex& index) {
  const size_t full_blocks = buffer.size() / 64;
  std::vector<ClassifiedBlock> blocks(full_blocks);
  classify_blocks_with(kernel, bytes_of(buffer), full_blocks, carry, blocks.data());
  for (size_t i = 0; i < full_blocks; ++i) record_block(blocks[i], base + i * 64, 64, index);
  const size_t tail = buffer.size() % 64;
  if (tail != 0) {
    const size_t offset = full_blocks * 64;
    const ClassifiedBlock block =
        classify_tail_with(kernel, bytes_of(buffer) + offset, tail, carry);
    record_block(block, base + offset, tail, index);
  }
}

// Cuts the source into buffers at the given increasing offsets and classifies them in order,
// carrying the ClassifierCarry from each buffer to the next.
inline StructuralIndex classify_source(const KernelDescriptor& kernel, std::string_view source,
                                       const std::vector<size_t>& cuts = {},
                                       ClassifierCarry* final_carry = nullptr) {
  StructuralIndex index(source.size());
  ClassifierCarry carry;
  size_t start = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(source.size());
  for (size_t end : ends) {
    end = std::min(end, source.size());
    if (end <= start) continue;
    classify_buffer(kernel, source.substr(start, end - start), start, carry, index);
    start = end;
  }
  if (final_carry != nullptr) *final_carry = carry;
  return index;
}

inline bool is_json_whitespace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_open(uint8_t c) { return c == '[' || c == '{'; }
inline bool is_close(uint8_t c) { return c == ']' || c == '}'; }
inline bool is_separator(uint8_t c) { return c == ',' || c == ':' || is_open(c) || is_close(c); }

// The structural index computed one byte at a time straight from its definition:
// - a byte is escaped when it follows an odd-length run of backslashes (anywhere);
// - an unescaped quote toggles the in-string state; both quotes of a string are positions;
// - outside strings, separators are positions and brackets are opens/closes;
// - outside strings, a non-whitespace byte after an unescaped quote, a separator outside
//   strings or any whitespace byte is an atom start (the source start counts as a separator).
inline StructuralIndex reference_index(std::string_view source) {
  StructuralIndex index(source.size());
  bool escape_next = false, in_string = false, after_boundary = true;
  for (size_t i = 0; i < source.size(); ++i) {
    const uint8_t c = static_cast<uint8_t>(source[i]);
    const bool escaped = escape_next;
    escape_next = c == '\\' && !escaped;
    bool boundary;
    if (c == '"' && !escaped) {
      index.positions[i] = 1;
      in_string = !in_string;
      boundary = true;
    } else if (in_string) {
      boundary = is_json_whitespace(c);
    } else if (is_separator(c)) {
      index.positions[i] = 1;
      index.opens[i] = is_open(c);
      index.closes[i] = is_close(c);
      boundary = true;
    } else if (is_json_whitespace(c)) {
      boundary = true;
    } else {
      index.positions[i] = after_boundary;
      boundary = false;
    }
    after_boundary = boundary;
  }
  return index;
}

// Empty when equal; otherwise names the first offset where the two indexes disagree.
inline std::string first_difference(const StructuralIndex& actual,
                                    const StructuralIndex& expected) {
  if (actual.bits_past_tail != expected.bits_past_tail) {
    return std::to_string(actual.bits_past_tail) + " bits set past the end of a tail";
  }
  struct Named {
    const char* name;
    const std::vector<uint8_t>& actual;
    const std::vector<uint8_t>& expected;
  };
  for (const Named& mask : {Named{"positions", actual.positions, expected.positions},
                            Named{"opens", actual.opens, expected.opens},
                            Named{"closes", actual.closes, expected.closes}}) {
    const auto [a, e] = std::mismatch(mask.actual.begin(), mask.actual.end(), mask.expected.begin(),
                                      mask.expected.end());
    if (a != mask.actual.end() || e != mask.expected.end()) {
      std::ostringstream out;
      out << mask.name << " differ at offset " << (a - mask.actual.begin()) << ": got "
          << (a != mask.actual.end() ? int(*a) : -1) << ", expected "
          << (e != mask.expected.end() ? int(*e) : -1);
      return out.str();
    }
  }
  return {};
}

// Flags from a picture drawn under the source: '^' marks a set bit, anything else a clear one.
inline std::vector<uint8_t> marks(std::string_view picture, size_t size) {
  std::vector<uint8_t> flags(size);
  for (size_t i = 0; i < picture.size() && i < size; ++i) flags[i] = picture[i] == '^';
  return flags;
}

// Every kernel, scalar first; `available()` tells whether this machine can run it.
using NamedKernel = KernelDescriptor;
using jolvan::all_kernels;

}  // namespace jolvan::testing
