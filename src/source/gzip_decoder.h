// Decodes a gzip stream of one or more members (concatenated gzip files read as one): each
// member's header, its raw deflate body, and its trailer's CRC-32 and length. Bodies are
// inflated with ISA-L when the input can rewind; a member ISA-L rejects is decoded again with
// zlib, so that damaged data gives zlib's bytes and messages.
#pragma once

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "source/compressed_input.h"
#include "source/gzip_header.h"
#include "source/stream_decoder.h"

namespace jolvan {

class GzipDecoder final : public StreamDecoder {
 public:
  explicit GzipDecoder(std::unique_ptr<CompressedInput> input);
  ~GzipDecoder() override;
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Reads the first member's header now rather than on the first fill; a bad header is kept
  // and reported by that fill.
  void read_first_header();

  std::expected<std::size_t, IoError> fill(std::span<std::uint8_t> out) override;
  void close() override { input_->close(); }

 private:
  enum class State : std::uint8_t { MemberStart, Header, Body, Trailer, Ended };

  // Pulls the next input chunk when the current one is used up; false after a failure.
  bool refill();
  void start_member();
  // Clears the per-member state and expects a header.
  void restart_member();
  void read_header();
  std::size_t inflate_into(std::span<std::uint8_t> out);
  std::size_t fast_inflate_into(std::span<std::uint8_t> out);
  std::size_t zlib_inflate_into(std::span<std::uint8_t> out);
  // Decodes and drops the member's first bytes again with zlib after ISA-L gave up on it.
  void skip_replayed_output();
  // Moves the trailer bytes ISA-L read ahead of the body's end into the trailer.
  void take_read_ahead_trailer();
  // Goes back to the start of the current member and decodes it with zlib.
  void replay_member_with_zlib();
  // A member whose trailer does not match (or is cut): zlib's verdict after ISA-L, else the
  // checksum error.
  void fail_member_checksum();
  void account_output(const std::uint8_t* bytes, std::size_t length);
  std::uint64_t input_position() const { return pulled_ - chunk_.size(); }
  void read_trailer();
  void fail(std::string message);

  std::unique_ptr<CompressedInput> input_;
  std::span<const std::uint8_t> chunk_;  // unread part of the last pulled input
  bool input_ended_ = false;
  State state_ = State::MemberStart;
  std::optional<IoError> failure_;
  std::uint64_t pulled_ = 0;  // compressed bytes pulled from the input so far

  GzipHeaderReader header_;
  z_stream inflater_{};
  bool inflater_ready_ = false;
  std::unique_ptr<inflate_state> fast_inflater_;  // null when the input cannot rewind
  bool member_uses_fast_ = false;
  std::uint64_t member_start_ = 0;   // input position of the member's header
  std::uint64_t member_output_ = 0;  // bytes the member has delivered so far
  std::uint64_t replay_skip_ = 0;    // bytes zlib still has to decode and drop
  std::uint32_t crc_ = 0;      // CRC-32 of the member's decoded bytes so far
  std::uint32_t length_ = 0;   // the member's decoded length modulo 2^32
  std::uint8_t trailer_[8] = {};
  std::size_t trailer_filled_ = 0;
};

}  // namespace jolvan
