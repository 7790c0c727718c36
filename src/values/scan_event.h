// The events a recording capture keeps while a matched container streams past: opens, closes,
// keys, strings and atoms, with their raw text stored once in a byte vector shared by the list.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace jolvan {

// The numbers match the container frames of the walker: 0 array, 1 object.
enum class ContainerKind : std::uint8_t { Array = 0, Object = 1 };

struct ScanEvent {
  enum class Kind : std::uint8_t { ContainerOpen, ContainerClose, Key, String, Atom };

  Kind kind = Kind::ContainerOpen;
  ContainerKind container = ContainerKind::Array;  // ContainerOpen only
  // Key, String, Atom: the raw text is bytes [offset, offset + length) of the list's bytes.
  // Tokens never exceed 64 MiB, so 32 bits hold any length.
  std::uint32_t length = 0;
  std::uint64_t offset = 0;
};

// The event list of one capture. Appending copies the raw text into one growing byte vector,
// so an event costs 16 bytes plus its text and no allocation of its own.
class ScanEventList {
 public:
  void push_open(ContainerKind kind) {
    events_.push_back({ScanEvent::Kind::ContainerOpen, kind, 0, 0});
  }
  void push_close() { events_.push_back({ScanEvent::Kind::ContainerClose, {}, 0, 0}); }
  // Raw bytes between the quotes, escapes not decoded.
  void push_key(std::string_view raw) { push_text(ScanEvent::Kind::Key, raw); }
  void push_string(std::string_view raw) { push_text(ScanEvent::Kind::String, raw); }
  // The atom's text with trailing whitespace already removed.
  void push_atom(std::string_view raw) { push_text(ScanEvent::Kind::Atom, raw); }

  // Forgets every event but keeps the memory for the next capture.
  void clear() {
    events_.clear();
    bytes_.clear();
  }

  std::span<const ScanEvent> events() const { return events_; }
  std::string_view text(const ScanEvent& event) const {
    return std::string_view(bytes_).substr(event.offset, event.length);
  }
  bool empty() const { return events_.empty(); }
  std::size_t size() const { return events_.size(); }

 private:
  void push_text(ScanEvent::Kind kind, std::string_view raw) {
    events_.push_back({kind, {}, static_cast<std::uint32_t>(raw.size()), bytes_.size()});
    bytes_.append(raw);
  }

  std::vector<ScanEvent> events_;
  std::string bytes_;
};

}  // namespace jolvan
