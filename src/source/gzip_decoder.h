// Decodes a gzip stream of one or more members (concatenated gzip files read as one): each
// member's header, its raw deflate body, and its trailer's CRC-32 and length.
#pragma once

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
  void read_header();
  std::size_t inflate_into(std::span<std::uint8_t> out);
  void read_trailer();
  void fail(std::string message);

  std::unique_ptr<CompressedInput> input_;
  std::span<const std::uint8_t> chunk_;  // unread part of the last pulled input
  bool input_ended_ = false;
  State state_ = State::MemberStart;
  std::optional<IoError> failure_;

  GzipHeaderReader header_;
  z_stream inflater_{};
  bool inflater_ready_ = false;
  std::uint32_t crc_ = 0;      // CRC-32 of the member's decoded bytes so far
  std::uint32_t length_ = 0;   // the member's decoded length modulo 2^32
  std::uint8_t trailer_[8] = {};
  std::size_t trailer_filled_ = 0;
};

}  // namespace jolvan
