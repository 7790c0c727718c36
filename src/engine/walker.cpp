#include "engine/walker.h"

#include <bit>
#include <cstring>
#include <utility>

#include "text/byte_lanes.h"
#include "values/value.h"

namespace jolvan {
namespace {

// Population count in plain arithmetic. Baseline x86-64 has no POPCNT instruction, and the
// compiler would otherwise call a library routine for every block skipped. The compiler knows
// this idiom: in a function built for processors with POPCNT (JOLVAN_SKIP_TARGETS, walker.h) it
// becomes that one instruction.
inline std::uint64_t count_ones(std::uint64_t x) {
  x = x - ((x >> 1) & 0x5555555555555555ULL);
  x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
  return (x * 0x0101010101010101ULL) >> 56;
}

// Whether `text` holds a backslash, eight bytes at a time: keys are short, and a call to a
// library search per key would cost more than the whole test.
inline bool contains_backslash(std::string_view text) {
  return any_lane(text, [](std::uint64_t word) { return lanes_equal(word, '\\'); });
}

// How far ahead of the block being walked its bytes are asked for. Stage 1 read them on
// another core, so the first byte the walker reads from a line (a bracket, a quote, the first
// byte of a key) would otherwise wait for that line to come over; a prefetch is a hint only,
// and one past the end of the buffer is harmless.
constexpr std::size_t kWalkPrefetchBytes = 1024;

// Bits `from` to 63 set; none when `from` is 64.
constexpr std::uint64_t bits_from(unsigned from) {
  return from >= 64 ? 0 : ~std::uint64_t{0} << from;
}

// An atom runs to the next position; the whitespace before that position is not part of it.
std::string_view trim_trailing_whitespace(std::string_view text) {
  while (!text.empty()) {
    const char last = text.back();
    if (last != ' ' && last != '\t' && last != '\n' && last != '\r') break;
    text.remove_suffix(1);
  }
  return text;
}

// Above this a carried token's memory is given back once the token is done.
constexpr std::size_t kKeptTokenCapacity = 1 << 20;

}  // namespace

Walker::Walker(std::vector<Driver> drivers, WalkerHooks hooks)
    : drivers_(std::move(drivers)), hooks_(hooks) {
  if (hooks_.row_anchor_driver && *hooks_.row_anchor_driver >= drivers_.size()) {
    hooks_.row_anchor_driver.reset();
  }
  if (hooks_.raw_spans && !drivers_.empty()) raw_spans_.enable();
  keep_key_text_ = hooks_.profile != nullptr;
  for (const Driver& driver : drivers_) {
    if (driver.member_name_queries() != 0) keep_key_text_ = true;
  }
}

void Walker::begin_buffer(std::span<const std::uint8_t> buffer, std::uint64_t base_offset) {
  buffer_ = buffer.data();
  buffer_size_ = buffer.size();
  base_offset_ = base_offset;
}

void Walker::walk_block(const ClassifiedBlock& block, std::size_t block_offset,
                        std::size_t block_length) {
  remaining_ = block.positions;
  opens_ = block.opens;
  closes_ = block.closes;
  block_offset_ = block_offset;
  if (carried_kind_ != TokenKind::None && !feed_carried_token(block_length)) return;
  if (skip_depth_ != 0 && !skip_from(0)) return;
  if (pending_) {
    if (remaining_ == 0) return;  // the token goes on through this block
    finish_in_buffer_token();
  }
  walk_positions();
}

void Walker::walk_full_blocks(const ClassifiedBlock* blocks, std::size_t count,
                              std::size_t first_offset) {
  for (std::size_t i = 0; i < count; ++i) {
    // While skipping nothing is pending: a skip starts at a bracket, after every token begun.
    if (skip_depth_ != 0 && carried_kind_ == TokenKind::None) {
      i = skip_whole_blocks(blocks, i, count, first_offset);
      if (i == count) return;
    }
    const std::size_t offset = first_offset + i * kBlockBytes;
    __builtin_prefetch(buffer_ + offset + kWalkPrefetchBytes);
    walk_block(blocks[i], offset, kBlockBytes);
  }
}

JOLVAN_SKIP_TARGETS std::size_t Walker::skip_whole_blocks(const ClassifiedBlock* blocks,
                                                          std::size_t first, std::size_t count,
                                                          std::size_t first_offset) {
  std::uint64_t depth = skip_depth_;
  std::size_t i = first;
  for (; i < count; ++i) {
    // The block where the container closes is read, so its bytes are asked for in time.
    __builtin_prefetch(buffer_ + first_offset + i * kBlockBytes + kWalkPrefetchBytes);
    // Fewer closes than the depth cannot bring it to 0, whatever their order.
    const std::uint64_t closes = count_ones(blocks[i].closes);
    if (closes >= depth) break;
    depth += count_ones(blocks[i].opens) - closes;
  }
  skip_depth_ = depth;
  return i;
}

void Walker::walk_positions() {
  const auto text = [this](std::size_t begin, std::size_t end) {
    return std::string_view(reinterpret_cast<const char*>(buffer_) + begin, end - begin);
  };
  while (remaining_ != 0) {
    const unsigned p = static_cast<unsigned>(std::countr_zero(remaining_));
    remaining_ &= remaining_ - 1;
    const std::size_t at = block_offset_ + p;
    const std::uint8_t byte = buffer_[at];
    switch (byte) {
      case '"': {
        if (remaining_ == 0) {
          pending_ = true;
          pending_offset_ = at;
          return;
        }
        // Inside a string nothing is a position, so the next one is the closing quote.
        const std::size_t close = block_offset_ + std::countr_zero(remaining_);
        remaining_ &= remaining_ - 1;
        on_string(text(at + 1, close), absolute(at));
        take_separator();
        break;
      }
      case ',':
        on_comma();
        break;
      case ':':
        on_colon(at);
        break;
      case '-': case '0': case '1': case '2': case '3': case '4': case '5': case '6':
      case '7': case '8': case '9': case 'f': case 'n': case 't': {
        if (remaining_ == 0) {
          pending_ = true;
          pending_offset_ = at;
          return;
        }
        const std::size_t next = block_offset_ + std::countr_zero(remaining_);
        on_atom(trim_trailing_whitespace(text(at, next)), absolute(at));
        take_separator();
        break;
      }
      case '[':
      case '{': {
        const auto kind = byte == '{' ? ContainerKind::Object : ContainerKind::Array;
        if (on_open(kind, at) && !skip_from(p + 1)) return;
        break;
      }
      case ']':
      case '}':
        on_close(byte, at);
        break;
      default:
        record_error(ScanErrorKind::UnexpectedByte, byte, absolute(at));
        remaining_ = 0;
        return;
    }
  }
}

void Walker::take_separator() {
  if (remaining_ == 0) return;
  const std::size_t at = block_offset_ + std::countr_zero(remaining_);
  const std::uint8_t byte = buffer_[at];
  if (byte == ':') {
    remaining_ &= remaining_ - 1;
    on_colon(at);
  } else if (byte == ',') {
    remaining_ &= remaining_ - 1;
    on_comma();
  }
}

void Walker::finish_in_buffer_token() {
  const std::size_t end = block_offset_ + std::countr_zero(remaining_);
  const char* start = reinterpret_cast<const char*>(buffer_) + pending_offset_;
  pending_ = false;
  if (*start == '"') {
    remaining_ &= remaining_ - 1;  // the closing quote
    on_string(std::string_view(start + 1, end - pending_offset_ - 1), absolute(pending_offset_));
  } else {
    on_atom(trim_trailing_whitespace(std::string_view(start, end - pending_offset_)),
            absolute(pending_offset_));
  }
}

bool Walker::feed_carried_token(std::size_t block_length) {
  const bool ends_here = remaining_ != 0;
  const std::size_t take = ends_here ? std::countr_zero(remaining_) : block_length;
  if (carried_.size() + take > kMaxTokenBytes) {
    record_error(ScanErrorKind::TokenTooLong, 0, absolute(block_offset_));
    carried_kind_ = TokenKind::None;
    carried_.clear();
    carried_.shrink_to_fit();
    return ends_here;
  }
  carried_.append(reinterpret_cast<const char*>(buffer_) + block_offset_, take);
  if (!ends_here) return false;

  const TokenKind kind = carried_kind_;
  carried_kind_ = TokenKind::None;
  if (kind == TokenKind::String) {
    remaining_ &= remaining_ - 1;  // the closing quote
    on_string(carried_, carried_start_);
  } else {
    on_atom(trim_trailing_whitespace(carried_), carried_start_);
  }
  carried_.clear();
  if (carried_.capacity() > kKeptTokenCapacity) carried_.shrink_to_fit();
  return true;
}

JOLVAN_SKIP_TARGETS bool Walker::skip_from(unsigned from) {
  const std::uint64_t window = bits_from(from);
  const std::uint64_t opens = opens_ & window;
  const std::uint64_t closes = closes_ & window;
  std::uint64_t depth = skip_depth_;
  const std::uint64_t close_count = count_ones(closes);
  if (close_count < depth) {
    // Too few closes to end the container here, whatever their order.
    skip_depth_ = depth + count_ones(opens) - close_count;
    remaining_ = 0;
    return false;
  }
  for (std::uint64_t brackets = opens | closes; brackets != 0; brackets &= brackets - 1) {
    const unsigned bit = static_cast<unsigned>(std::countr_zero(brackets));
    // +1 for an open, -1 for a close, without a branch on which it is.
    depth += 1 - 2 * ((closes >> bit) & 1);
    if (depth != 0) continue;
    // The skipped container closes here: handle its bracket and walk on after it.
    skip_depth_ = 0;
    remaining_ &= bits_from(bit + 1);
    const std::size_t at = block_offset_ + bit;
    on_close(buffer_[at], at);
    return true;
  }
  skip_depth_ = depth;
  remaining_ = 0;
  return false;
}

void Walker::end_buffer() {
  if (pending_) {
    pending_ = false;
    const bool is_string = buffer_[pending_offset_] == '"';
    const std::size_t from = is_string ? pending_offset_ + 1 : pending_offset_;
    const std::size_t length = buffer_size_ - from;
    if (length > kMaxTokenBytes) {
      record_error(ScanErrorKind::TokenTooLong, 0, absolute(pending_offset_));
    } else {
      carried_kind_ = is_string ? TokenKind::String : TokenKind::Atom;
      carried_.assign(reinterpret_cast<const char*>(buffer_) + from, length);
      carried_start_ = absolute(pending_offset_);
    }
  }
  raw_spans_.on_buffer_end({buffer_, buffer_size_});
}

void Walker::finish_input(std::uint64_t end_offset) {
  if (carried_kind_ == TokenKind::Atom) {
    // Nothing closed the atom, so an error always follows: atom at the top level, or the
    // containers around it left open.
    carried_kind_ = TokenKind::None;
    on_atom(trim_trailing_whitespace(carried_), carried_start_);
  } else if (carried_kind_ == TokenKind::String) {
    carried_kind_ = TokenKind::None;
    record_error(ScanErrorKind::UnterminatedString, 0, end_offset);
  }
  carried_.clear();
  if (!stack_.empty()) {
    // A container being skipped sits on the stack once; what opened inside it is only counted.
    const std::uint64_t skipped_inside = skip_depth_ == 0 ? 0 : skip_depth_ - 1;
    const std::uint64_t open = stack_.size() + skipped_inside;
    record_error(ScanErrorKind::UnclosedContainers, open < skipped_inside ? UINT64_MAX : open,
                 end_offset);
  }
}

void Walker::stop_early() {
  pending_ = false;
  carried_kind_ = TokenKind::None;
  carried_.clear();
  raw_spans_.drop_open_span();
}

void Walker::enter_root_array_after_comma() {
  for (Driver& driver : drivers_) driver.open_container(ContainerKind::Array);
  if (hooks_.profile != nullptr) hooks_.profile->on_container_entered(ContainerKind::Array, path());
  stack_.push_back(ContainerFrame{
      .element_index = 0,
      .key_offset = 0,
      .state = ContainerFrame::kAfterColon,
      .kind = ContainerKind::Array,
  });
}

bool Walker::between_root_array_elements() const {
  if (stack_.size() != 1 || stack_.front().is_object() ||
      stack_.front().state != ContainerFrame::kAfterColon) {
    return false;
  }
  if (carried_kind_ != TokenKind::None || pending_ || skip_depth_ != 0 || error_recorded_ ||
      !key_text_.empty()) {
    return false;
  }
  for (const Driver& driver : drivers_) {
    if (!driver.inside_root_container_only()) return false;
  }
  return true;
}

std::optional<ScanError> Walker::take_error() {
  std::optional<ScanError> taken = error_;
  error_.reset();
  return taken;
}

void Walker::record_error(ScanErrorKind kind, std::uint64_t argument, std::uint64_t position) {
  if (error_recorded_) return;
  error_recorded_ = true;
  error_ = ScanError{kind, argument, position};
  for (Driver& driver : drivers_) driver.finish();
}

std::optional<std::string_view> Walker::member_name() const {
  if (!keep_key_text_ || stack_.empty() || !stack_.back().is_object()) return std::nullopt;
  return std::string_view(key_text_).substr(stack_.back().key_offset);
}

std::string_view Walker::lookup_key(std::string_view raw) {
  // Most keys hold no escape and are looked up as they stand, without a copy.
  if (!contains_backslash(raw)) return raw;
  decode_string_into(raw, decoded_key_);
  return decoded_key_;
}

void Walker::step_drivers_by_index(std::uint64_t index) {
  for (Driver& driver : drivers_) driver.step_index(index);
}

void Walker::on_string(std::string_view content, std::uint64_t error_offset) {
  if (stack_.empty()) {
    record_error(ScanErrorKind::StringAtTopLevel, 0, error_offset);
    return;
  }
  ContainerFrame& top = stack_.back();
  if (!top.is_object()) {
    step_drivers_by_index(top.element_index++);
  } else if (top.state == ContainerFrame::kAfterComma || top.state == ContainerFrame::kObjectStart) {
    if (keep_key_text_) {
      key_text_.resize(top.key_offset);
      key_text_.append(content);
    }
    const std::string_view key = lookup_key(content);
    for (Driver& driver : drivers_) {
      driver.step_key(key);
      driver.record_key(content);
    }
    top.state = ContainerFrame::kAfterKey;
    return;
  }
  on_scalar_value(MatchedKind::String, content);
}

void Walker::on_atom(std::string_view text, std::uint64_t error_offset) {
  if (stack_.empty()) {
    record_error(ScanErrorKind::AtomAtTopLevel, 0, error_offset);
    return;
  }
  ContainerFrame& top = stack_.back();
  if (!top.is_object()) step_drivers_by_index(top.element_index++);
  on_scalar_value(MatchedKind::Atom, text);
}

void Walker::on_scalar_value(MatchedKind kind, std::string_view text) {
  if (!raw_spans_.enabled() && hooks_.profile == nullptr && !some_driver_wants_scalar()) {
    stack_.back().state = ContainerFrame::kAfterValue;
    return;
  }
  const std::optional<std::string_view> name = member_name();
  bool first_delivered = false;
  for (std::size_t i = 0; i < drivers_.size(); ++i) {
    const bool delivered = drivers_[i].on_scalar(kind, text, name);
    if (i == 0) first_delivered = delivered;
  }
  stack_.back().state = ContainerFrame::kAfterValue;
  if (raw_spans_.enabled()) {
    raw_spans_.on_scalar(kind, text, drivers_.front().has_open_capture(), first_delivered);
  }
  if (hooks_.profile != nullptr && stack_.size() <= kMaxMatchedNesting) {
    const JsonType type = kind == MatchedKind::String ? JsonType::String : atom_type(text);
    hooks_.profile->on_scalar(type, text, path());
  }
}

bool Walker::some_driver_wants_scalar() const {
  for (const Driver& driver : drivers_) {
    if (driver.wants_scalar()) return true;
  }
  return false;
}

void Walker::on_comma() {
  if (stack_.empty()) return;  // commas between top-level values are ignored
  ContainerFrame& top = stack_.back();
  top.state = top.is_object() ? ContainerFrame::kAfterComma : ContainerFrame::kAfterColon;
}

void Walker::on_colon(std::size_t offset) {
  if (stack_.empty()) {
    record_error(ScanErrorKind::ColonAtTopLevel, 0, absolute(offset));
    return;
  }
  ContainerFrame& top = stack_.back();
  if (top.is_object()) top.state = ContainerFrame::kAfterColon;
}

bool Walker::on_open(ContainerKind kind, std::size_t offset) {
  // An element's index is stepped now and counted when the container closes.
  if (!stack_.empty() && !stack_.back().is_object()) {
    step_drivers_by_index(stack_.back().element_index);
  }
  bool nothing_inside_matters = hooks_.profile == nullptr;
  for (Driver& driver : drivers_) {
    if (!driver.open_container(kind)) nothing_inside_matters = false;
  }
  if (raw_spans_.enabled()) {
    raw_spans_.on_container_open(offset, drivers_.front().has_open_capture());
  }
  if (hooks_.profile != nullptr) {
    // Every profiled value is a matched one: past the nesting limit the scan fails, and the
    // deeper values are not profiled, whose path texts would grow with the depth (so that a
    // long run of brackets would cost memory quadratic in its length).
    if (stack_.size() < kMaxMatchedNesting) {
      hooks_.profile->on_container_open(kind, path());
    } else {
      record_error(ScanErrorKind::NestingTooDeep, 0, absolute(offset));
    }
  }
  stack_.push_back(ContainerFrame{
      .element_index = 0,
      .key_offset = key_text_.size(),
      .state = kind == ContainerKind::Object ? ContainerFrame::kObjectStart
                                             : ContainerFrame::kArrayStart,
      .kind = kind,
  });
  if (!nothing_inside_matters) return false;
  skip_depth_ = 1;
  return true;
}

void Walker::on_close(std::uint8_t bracket, std::size_t offset) {
  if (stack_.empty()) {
    record_error(ScanErrorKind::UnmatchedClose, 0, absolute(offset));
    return;
  }
  const ContainerFrame frame = stack_.back();
  stack_.pop_back();
  if (keep_key_text_) key_text_.resize(frame.key_offset);
  const bool closes_object = bracket == '}';
  if (closes_object != frame.is_object()) {
    record_error(ScanErrorKind::MismatchedClose, bracket, absolute(offset));
    return;
  }

  const std::optional<std::string_view> name = member_name();
  CloseOutcome first;
  CloseOutcome row;
  for (std::size_t i = 0; i < drivers_.size(); ++i) {
    const CloseOutcome outcome = drivers_[i].close_container(name);
    if (outcome.nesting_too_deep) {
      record_error(ScanErrorKind::NestingTooDeep, 0, absolute(offset));
    }
    if (i == 0) first = outcome;
    if (i == hooks_.row_anchor_driver) row = outcome;
  }
  if (raw_spans_.enabled()) raw_spans_.on_container_close({buffer_, buffer_size_}, offset, first);
  if (hooks_.row != nullptr && row.had_capture_before && !row.has_capture_after) {
    hooks_.row->on_row_complete();
  }

  if (!stack_.empty()) {
    ContainerFrame& parent = stack_.back();
    parent.state = ContainerFrame::kAfterValue;
    if (!parent.is_object()) ++parent.element_index;
  }
}

}  // namespace jolvan
