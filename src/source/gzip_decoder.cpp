#include "source/gzip_decoder.h"

#include <algorithm>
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
}

GzipDecoder::~GzipDecoder() {
  if (inflater_ready_) inflateEnd(&inflater_);
}

void GzipDecoder::fail(std::string message) {
  failure_ = IoError{IoError::Kind::Decode, std::move(message)};
}

bool GzipDecoder::refill() { return refill_chunk(*input_, chunk_, input_ended_, failure_); }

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
  header_.reset();
  inflateReset(&inflater_);
  crc_ = 0;
  length_ = 0;
  trailer_filled_ = 0;
  state_ = State::Header;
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
  crc_ = static_cast<std::uint32_t>(crc32_z(crc_, out.data(), produced));
  length_ += static_cast<std::uint32_t>(produced);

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

void GzipDecoder::read_trailer() {
  const std::size_t take = std::min(chunk_.size(), sizeof trailer_ - trailer_filled_);
  std::copy_n(chunk_.data(), take, trailer_ + trailer_filled_);
  trailer_filled_ += take;
  chunk_ = chunk_.subspan(take);
  if (trailer_filled_ < sizeof trailer_) {
    // A member cut inside its trailer has no checksum to match.
    if (chunk_.empty() && input_ended_) fail(kChecksumMismatch);
    return;
  }
  if (little_endian_32(trailer_) != crc_ || little_endian_32(trailer_ + 4) != length_) {
    fail(kChecksumMismatch);
    return;
  }
  state_ = State::MemberStart;
}

}  // namespace jolvan
