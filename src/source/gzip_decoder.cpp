#include "source/gzip_decoder.h"

#include <isa-l/crc.h>

#include <algorithm>
#include <array>
#include <climits>
#include <string>
#include <utility>

namespace jolvan {
namespace {

constexpr const char* kInvalidHeader = "invalid gzip header";
constexpr const char* kCorruptDeflate = "corrupt deflate stream";
constexpr const char* kChecksumMismatch = "corrupt gzip stream does not have a matching checksum";
constexpr const char* kFieldTooLong = "gzip header field too long";

std::uint32_t little_endian_32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

GzipDecoder::GzipDecoder(std::unique_ptr<CompressedInput> input) : input_(std::move(input)) {
  // Negative window bits: a raw deflate body, since this class reads headers and trailers.
  inflater_ready_ = inflateInit2(&inflater_, -MAX_WBITS) == Z_OK;
  if (!inflater_ready_) {
    failure_ = IoError{IoError::Kind::Other, "gzip decoder: not enough memory"};
  }
  // ISA-L inflates several times faster than zlib, but where it rejects a member the bytes
  // and the message must still be zlib's; that takes an input that can go back to the member.
  if (input_->can_rewind()) fast_inflater_ = std::make_unique<inflate_state>();
}

GzipDecoder::~GzipDecoder() {
  if (inflater_ready_) inflateEnd(&inflater_);
}

void GzipDecoder::fail(std::string message) {
  failure_ = IoError{IoError::Kind::Decode, std::move(message)};
}

bool GzipDecoder::refill() {
  const bool pulls = chunk_.empty() && !input_ended_;
  if (!refill_chunk(*input_, chunk_, input_ended_, failure_)) return false;
  if (pulls) pulled_ += chunk_.size();
  return true;
}

void GzipDecoder::read_first_header() {
  while (!failure_ && (state_ == State::MemberStart || state_ == State::Header)) {
    if (!refill()) return;
    if (state_ == State::MemberStart) {
      start_member();
    } else {
      read_header();
    }
  }
}

std::expected<std::size_t, IoError> GzipDecoder::fill(std::span<std::uint8_t> out) {
  std::size_t written = 0;
  while (!failure_ && written < out.size() && state_ != State::Ended) {
    if (!refill()) break;
    switch (state_) {
      case State::MemberStart: start_member(); break;
      case State::Header: read_header(); break;
      case State::Body: written += inflate_into(out.subspan(written)); break;
      case State::Trailer: read_trailer(); break;
      case State::Ended: break;
    }
  }
  // Bytes decoded before a failure are handed out first; the failure comes with the next call.
  if (failure_ && written == 0) return std::unexpected(*failure_);
  return written;
}

void GzipDecoder::start_member() {
  // The stream ends cleanly only where a member could start; an empty input has no members.
  if (chunk_.empty() && input_ended_) {
    state_ = State::Ended;
    return;
  }
  member_start_ = input_position();
  member_uses_fast_ = fast_inflater_ != nullptr;
  if (member_uses_fast_) isal_inflate_init(fast_inflater_.get());  // a raw deflate body
  restart_member();
}

void GzipDecoder::restart_member() {
  header_.reset();
  inflateReset(&inflater_);
  crc_ = 0;
  length_ = 0;
  member_output_ = 0;
  trailer_filled_ = 0;
  state_ = State::Header;
}

void GzipDecoder::replay_member_with_zlib() {
  if (!input_->rewind(member_start_)) {
    fail(kCorruptDeflate);
    return;
  }
  chunk_ = {};
  input_ended_ = false;
  pulled_ = member_start_;
  // The scan already has the member's first bytes; zlib decodes them again and drops them.
  replay_skip_ = member_output_;
  member_uses_fast_ = false;
  restart_member();
}

void GzipDecoder::account_output(const std::uint8_t* bytes, std::size_t length) {
  crc_ = crc32_gzip_refl(crc_, bytes, length);
  length_ += static_cast<std::uint32_t>(length);
}

void GzipDecoder::read_header() {
  switch (header_.consume(chunk_)) {
    case GzipHeaderReader::Status::Complete:
      state_ = State::Body;
      break;
    case GzipHeaderReader::Status::NeedMore:
      if (input_ended_) fail(kInvalidHeader);
      break;
    case GzipHeaderReader::Status::Invalid:
      fail(kInvalidHeader);
      break;
    case GzipHeaderReader::Status::FieldTooLong:
      fail(kFieldTooLong);
      break;
  }
}

std::size_t GzipDecoder::inflate_into(std::span<std::uint8_t> out) {
  if (replay_skip_ > 0) {
    skip_replayed_output();
    return 0;
  }
  const std::size_t produced = member_uses_fast_ ? fast_inflate_into(out) : zlib_inflate_into(out);
  member_output_ += produced;
  return produced;
}

std::size_t GzipDecoder::fast_inflate_into(std::span<std::uint8_t> out) {
  inflate_state& state = *fast_inflater_;
  const auto input_length = static_cast<std::uint32_t>(std::min<std::size_t>(chunk_.size(), UINT32_MAX));
  const auto output_length = static_cast<std::uint32_t>(std::min<std::size_t>(out.size(), UINT32_MAX));
  state.next_in = const_cast<std::uint8_t*>(chunk_.data());
  state.avail_in = input_length;
  state.next_out = out.data();
  state.avail_out = output_length;
  const int status = isal_inflate(&state);
  const std::size_t produced = output_length - state.avail_out;
  chunk_ = chunk_.subspan(input_length - state.avail_in);
  const bool cut_short = produced == 0 && chunk_.empty() && input_ended_ &&
                         state.block_state != ISAL_BLOCK_FINISH;
  if (status < 0 || cut_short) {
    // Damaged or truncated: what this call wrote is dropped, and zlib decodes the member again
    // to deliver the bytes it finds valid and to word the error.
    replay_member_with_zlib();
    return 0;
  }
  account_output(out.data(), produced);
  if (state.block_state == ISAL_BLOCK_FINISH) {
    if (member_output_ + produced == 0) {
      // A body that decodes to nothing has a trailer any damage can match: the CRC-32 and
      // length of no bytes are both zero. ISA-L also takes some code sets zlib rejects, so such
      // a member is checked by zlib; it costs next to nothing, as there is nothing to decode.
      replay_member_with_zlib();
      return 0;
    }
    take_read_ahead_trailer();
    state_ = State::Trailer;
  }
  return produced;
}

void GzipDecoder::take_read_ahead_trailer() {
  // ISA-L reads input ahead into a bit buffer of up to 64 bits. Past the body's last bit, the
  // rest of that byte is padding and the whole bytes after it are the start of the trailer.
  inflate_state& state = *fast_inflater_;
  const int padding = state.read_in_length % 8;
  std::uint64_t bits = state.read_in >> padding;
  const auto whole_bytes = static_cast<std::size_t>(state.read_in_length / 8);
  for (std::size_t i = 0; i < whole_bytes && trailer_filled_ < sizeof trailer_; ++i) {
    trailer_[trailer_filled_++] = static_cast<std::uint8_t>(bits);
    bits >>= 8;
  }
  state.read_in = 0;
  state.read_in_length = 0;
}

std::size_t GzipDecoder::zlib_inflate_into(std::span<std::uint8_t> out) {
  const auto input_length = static_cast<uInt>(std::min<std::size_t>(chunk_.size(), UINT_MAX));
  const auto output_length = static_cast<uInt>(std::min<std::size_t>(out.size(), UINT_MAX));
  inflater_.next_in = const_cast<Bytef*>(chunk_.data());
  inflater_.avail_in = input_length;
  inflater_.next_out = out.data();
  inflater_.avail_out = output_length;
  const int status = inflate(&inflater_, Z_NO_FLUSH);
  const std::size_t consumed = input_length - inflater_.avail_in;
  const std::size_t produced = output_length - inflater_.avail_out;
  chunk_ = chunk_.subspan(consumed);
  account_output(out.data(), produced);

  if (status == Z_STREAM_END) {
    state_ = State::Trailer;
  } else if (status == Z_BUF_ERROR) {
    // No progress was possible: fine while more input can come, a cut stream otherwise.
    if (chunk_.empty() && input_ended_) fail(kCorruptDeflate);
  } else if (status != Z_OK) {
    fail(kCorruptDeflate);
  }
  return produced;
}

void GzipDecoder::skip_replayed_output() {
  std::array<std::uint8_t, 16'384> scratch;
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(replay_skip_, scratch.size()));
  const std::size_t produced = zlib_inflate_into({scratch.data(), want});
  replay_skip_ -= produced;
  // A body that ends (or fails) before the bytes already delivered has nothing more to drop.
  if (state_ != State::Body || failure_) replay_skip_ = 0;
}

void GzipDecoder::read_trailer() {
  const std::size_t take = std::min(chunk_.size(), sizeof trailer_ - trailer_filled_);
  std::copy_n(chunk_.data(), take, trailer_ + trailer_filled_);
  trailer_filled_ += take;
  chunk_ = chunk_.subspan(take);
  if (trailer_filled_ < sizeof trailer_) {
    // A member cut inside its trailer has no checksum to match.
    if (chunk_.empty() && input_ended_) fail_member_checksum();
    return;
  }
  if (little_endian_32(trailer_) != crc_ || little_endian_32(trailer_ + 4) != length_) {
    fail_member_checksum();
    return;
  }
  state_ = State::MemberStart;
}

void GzipDecoder::fail_member_checksum() {
  // ISA-L takes some bodies that zlib rejects (a Huffman code set that is incomplete, say) and
  // decodes them to bytes that then miss the checksum. The verdict on a member stays zlib's:
  // it decodes the member again and either rejects the body or finds the same mismatch.
  if (member_uses_fast_) {
    replay_member_with_zlib();
    return;
  }
  fail(kChecksumMismatch);
}

}  // namespace jolvan
