// Stage 2 of the scan: walks the structural positions of each classified block, keeps the
// container stack, steps every driver, finishes tokens that cross block and buffer
// boundaries, skips containers no query can reach, and records the first structural error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "classification_kernel/masks.h"
#include "engine/driver.h"
#include "engine/raw_spans.h"
#include "engine/scan_error.h"
#include "engine/scan_hooks.h"
#include "text/saturating.h"

// Skipping counts brackets in every block of an unreachable container, so the functions that
// do it get a clone for processors with POPCNT, picked once when the module loads. The
// attribute goes on their first declaration, as some compilers require. Not under
// ThreadSanitizer: the clone is picked by a resolver that runs before its runtime is ready.
#if defined(__SANITIZE_THREAD__)
#define JOLVAN_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define JOLVAN_THREAD_SANITIZER 1
#endif
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(JOLVAN_THREAD_SANITIZER)
#define JOLVAN_SKIP_TARGETS __attribute__((target_clones("popcnt", "default")))
#else
#define JOLVAN_SKIP_TARGETS
#endif

namespace jolvan {

// The observers a walk may carry besides the drivers; all optional and not owned.
struct WalkerHooks {
  ProfileHook* profile = nullptr;
  RowHook* row = nullptr;
  std::optional<std::size_t> row_anchor_driver;  // the driver whose captures are rows
  bool raw_spans = false;                        // copy what the first driver delivers
};

class Walker {
 public:
  Walker(std::vector<Driver> drivers, WalkerHooks hooks);

  // Called around the blocks of one buffer, which must stay valid until end_buffer.
  // `base_offset` is the absolute offset of the buffer's first byte in the source.
  void begin_buffer(std::span<const std::uint8_t> buffer, std::uint64_t base_offset);
  // One block at `block_offset` (a multiple of 64) holding `block_length` real bytes (64, or
  // fewer for the buffer's tail). Blocks come in byte order.
  void walk_block(const ClassifiedBlock& block, std::size_t block_offset,
                  std::size_t block_length);
  // `count` consecutive full blocks, the first at `first_offset`: the same as walking each in
  // turn, but the blocks inside a skipped container are passed over in one tight loop.
  void walk_full_blocks(const ClassifiedBlock* blocks, std::size_t count,
                        std::size_t first_offset);
  // Carries an unfinished token and an open raw span into the next buffer.
  void end_buffer();

  // The input ended at absolute offset `end_offset`: a carried atom is handled as a value, a
  // carried string or open containers are recorded as errors.
  void finish_input(std::uint64_t end_offset);
  // The scan stops early: a carried token and an open raw span are dropped.
  void stop_early();

  // Takes the error slot's content, leaving it empty. Only the first error of a scan is ever
  // recorded.
  std::optional<ScanError> take_error();
  const std::optional<ScanError>& error() const { return error_; }

  std::vector<Driver>& drivers() { return drivers_; }
  const std::vector<Driver>& drivers() const { return drivers_; }
  RawSpanCapture& raw_spans() { return raw_spans_; }
  std::size_t open_containers() const { return stack_.size(); }
  // Between two top-level values with nothing carried: no open container, no token begun, no
  // skip under way, no error. A walk that starts fresh here goes on exactly like this one.
  bool between_top_level_values() const {
    return stack_.empty() && carried_kind_ == TokenKind::None && !pending_ && skip_depth_ == 0 &&
           !error_recorded_;
  }
  bool keeps_key_text() const { return keep_key_text_; }

  // A walk of a range that begins between two elements of one top-level array: the array is
  // taken as open, with a comma just read, so the walk goes on like one that began at the
  // start of the input and reached this point. The drivers step into the array the same way.
  void enter_root_array_after_comma();
  // Between two elements of a single open top-level array, just after their comma, with
  // nothing carried: the state enter_root_array_after_comma() starts from, except for the
  // array's element count (which only index-dependent queries read).
  bool between_root_array_elements() const;

 private:
  enum class TokenKind : std::uint8_t { None, String, Atom };

  // --- Position dispatch ----------------------------------------------------------------------
  void walk_positions();
  // Handles the next position of the block when it is a colon or a comma, as it mostly is
  // after a string or an atom: a branch that is rarely taken wrongly, where going round the
  // dispatch again would be a jump on the byte that is often mispredicted.
  void take_separator();
  void finish_in_buffer_token();
  bool feed_carried_token(std::size_t block_length);
  // Counts brackets from bit `from` of the current block while skipping. Returns true when
  // the skipped container closed in this block (walking goes on after its bracket).
  JOLVAN_SKIP_TARGETS bool skip_from(unsigned from);
  // Passes over blocks[first..count) (blocks[0] at `first_offset`) while the skipped container
  // cannot close in them; returns the index of the first block it may close in (count when
  // none).
  JOLVAN_SKIP_TARGETS std::size_t skip_whole_blocks(const ClassifiedBlock* blocks,
                                                    std::size_t first, std::size_t count,
                                                    std::size_t first_offset);

  // --- Events ---------------------------------------------------------------------------------
  // `error_offset` is where a top-level token error is reported (absolute).
  void on_string(std::string_view content, std::uint64_t error_offset);
  void on_atom(std::string_view text, std::uint64_t error_offset);
  void on_scalar_value(MatchedKind kind, std::string_view text);
  bool some_driver_wants_scalar() const;
  void on_comma();
  void on_colon(std::size_t offset);
  // Returns true when the container's contents are to be skipped.
  bool on_open(ContainerKind kind, std::size_t offset);
  void on_close(std::uint8_t bracket, std::size_t offset);
  void step_drivers_by_index(std::uint64_t index);

  void record_error(ScanErrorKind kind, std::uint64_t argument, std::uint64_t position);
  // Offsets saturate rather than wrap.
  std::uint64_t absolute(std::size_t offset) const {
    return saturating_add(base_offset_, static_cast<std::uint64_t>(offset));
  }
  std::optional<std::string_view> member_name() const;
  // The bytes a key is looked up by: its raw bytes, or its decoded text when it holds an escape.
  std::string_view lookup_key(std::string_view raw);
  PathView path() const { return {stack_, key_text_}; }

  std::vector<Driver> drivers_;
  WalkerHooks hooks_;
  RawSpanCapture raw_spans_;
  bool keep_key_text_ = false;

  // The current buffer.
  const std::uint8_t* buffer_ = nullptr;
  std::size_t buffer_size_ = 0;
  std::uint64_t base_offset_ = 0;

  // The block cursor: positions not handled yet, the brackets, and a token begun earlier in
  // this buffer whose end lies in a later block.
  std::uint64_t remaining_ = 0;
  std::uint64_t opens_ = 0;
  std::uint64_t closes_ = 0;
  std::size_t block_offset_ = 0;
  bool pending_ = false;
  std::size_t pending_offset_ = 0;

  // Depth inside a container being skipped; 0 when not skipping.
  std::uint64_t skip_depth_ = 0;

  // A token carried over from an earlier buffer: its bytes so far (after the opening quote
  // for a string) and the absolute offset of its first byte.
  TokenKind carried_kind_ = TokenKind::None;
  std::string carried_;
  std::uint64_t carried_start_ = 0;

  std::vector<ContainerFrame> stack_;
  std::string key_text_;
  // The last key that held an escape, decoded for the name lookup (its memory is reused).
  std::string decoded_key_;

  std::optional<ScanError> error_;
  bool error_recorded_ = false;
};

}  // namespace jolvan
