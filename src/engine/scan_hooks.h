// The optional observers a scan can carry besides the drivers' sinks: the structural profile,
// told of every container and scalar, and the row hook of table extraction.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "values/scan_event.h"
#include "values/value.h"

namespace jolvan {

// One open container of the walker's stack.
struct ContainerFrame {
  // What the next token means inside this container. Objects: 1 before the first key, 2 after
  // a key, 3 after `:`, 4 after a value, 0 after `,`. Arrays: 5 at the start, 4 after a value,
  // 3 after `,`. Only used to tell a key (a string in state 0 or 1 of an object) from a value.
  enum State : std::uint8_t {
    kAfterComma = 0,
    kObjectStart = 1,
    kAfterKey = 2,
    kAfterColon = 3,
    kAfterValue = 4,
    kArrayStart = 5,
  };

  std::uint64_t element_index = 0;  // arrays: the index of the next element
  std::uint64_t key_offset = 0;     // the key text length when the container opened
  std::uint8_t state = kObjectStart;
  ContainerKind kind = ContainerKind::Object;

  bool is_object() const { return kind == ContainerKind::Object; }
};

// The containers that enclose the current value, outermost first, with the key text that
// names each object's current member.
struct PathView {
  std::span<const ContainerFrame> frames;
  std::string_view key_text;

  // The raw text of the current key of object frame `i` (escapes not decoded).
  std::string_view member_name(std::size_t i) const {
    const std::uint64_t begin = frames[i].key_offset;
    const std::uint64_t end = i + 1 < frames.size() ? frames[i + 1].key_offset : key_text.size();
    return key_text.substr(begin, end - begin);
  }
};

// The structural profile's view of the scan. While one is attached the walker skips nothing
// and keeps the key text.
class ProfileHook {
 public:
  virtual ~ProfileHook() = default;
  // A container opens; `path` holds the containers around it (not itself).
  virtual void on_container_open(ContainerKind kind, const PathView& path) = 0;
  // A scalar value completes: its type (a string, or an atom typed by its first byte) and raw
  // text (a string's bytes between the quotes, an atom's text); `path` holds the containers
  // around it.
  virtual void on_scalar(JsonType type, std::string_view raw_text, const PathView& path) = 0;
  // A walk starts inside a container that opened before its first byte (a range cut inside a
  // top-level array): the container stands around what follows, but it was counted where it
  // opened, not here. A profile that keeps no state per container has nothing to do.
  virtual void on_container_entered(ContainerKind /*kind*/, const PathView& /*path*/) {}
};

// Told when the row-anchor driver's row capture completes: it had an open capture before a
// container close and has none after it.
class RowHook {
 public:
  virtual ~RowHook() = default;
  virtual void on_row_complete() = 0;
};

}  // namespace jolvan
