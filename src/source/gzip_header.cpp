/*
 * Parses a gzip member header byte by byte, so input chunks may split it anywhere. consume() feeds
 * take(), a state machine whose step, flags, counter and checksum persist between calls, and
 * advance_past() picks the next optional field from the flags. Completion or an error stops the
 * reading, with the input left just past the last byte taken.
 */
#include "source/gzip_header.h"

#include <zlib.h>

namespace jolvan {
namespace {

constexpr std::uint8_t kFlagHeaderCrc = 0x02;
constexpr std::uint8_t kFlagExtra = 0x04;
constexpr std::uint8_t kFlagName = 0x08;
constexpr std::uint8_t kFlagComment = 0x10;
constexpr std::uint8_t kReservedFlags = 0xE0;
constexpr std::uint8_t kMethodDeflate = 8;
// Modification time (4 bytes), extra flags and operating system.
constexpr std::size_t kFixedFieldsLength = 6;

}  // namespace

GzipHeaderReader::Status GzipHeaderReader::consume(std::span<const std::uint8_t>& input) {
  while (!input.empty() && step_ != Step::Done) {
    const std::uint8_t byte = input.front();
    input = input.subspan(1);
    const Status status = take(byte);
    if (status != Status::NeedMore) return status;
  }
  return step_ == Step::Done ? Status::Complete : Status::NeedMore;
}

GzipHeaderReader::Status GzipHeaderReader::take(std::uint8_t byte) {
  // The stored checksum covers only the bytes before it, so its own two bytes stay out of the
  // running CRC.
  if (step_ != Step::HeaderCrc) crc_ = static_cast<std::uint32_t>(crc32(crc_, &byte, 1));
  switch (step_) {
    case Step::Magic1:
      if (byte != 0x1F) return Status::Invalid;
      step_ = Step::Magic2;
      break;
    case Step::Magic2:
      if (byte != 0x8B) return Status::Invalid;
      step_ = Step::Method;
      break;
    case Step::Method:
      if (byte != kMethodDeflate) return Status::Invalid;
      step_ = Step::Flags;
      break;
    case Step::Flags:
      if ((byte & kReservedFlags) != 0) return Status::Invalid;
      flags_ = byte;
      step_ = Step::FixedFields;
      count_ = 0;
      break;
    case Step::FixedFields:
      if (++count_ == kFixedFieldsLength) advance_past(Step::FixedFields);
      break;
    case Step::ExtraLength:
      // Little-endian: bytes 0x34, 0x12 give 0x1234. A zero length must skip Extra, whose
      // decrement would wrap around.
      extra_left_ |= static_cast<std::size_t>(byte) << (8 * count_);
      if (++count_ == 2) {
        if (extra_left_ == 0) {
          advance_past(Step::Extra);
        } else {
          step_ = Step::Extra;
        }
      }
      break;
    case Step::Extra:
      if (--extra_left_ == 0) advance_past(Step::Extra);
      break;
    case Step::Name:
    case Step::Comment:
      // The terminating zero is not counted, so a field of exactly kMaxGzipHeaderField bytes still
      // passes.
      if (byte == 0) {
        advance_past(step_);
      } else if (++count_ > kMaxGzipHeaderField) {
        return Status::FieldTooLong;
      }
      break;
    case Step::HeaderCrc:
      stored_crc_ = static_cast<std::uint16_t>(stored_crc_ | byte << (8 * count_));
      if (++count_ == 2) {
        // The header stores just the low 16 bits of the CRC-32.
        if (stored_crc_ != (crc_ & 0xFFFF)) return Status::Invalid;
        step_ = Step::Done;
      }
      break;
    case Step::Done:
      break;
  }
  return step_ == Step::Done ? Status::Complete : Status::NeedMore;
}

// The comparisons need Step's values to follow header order: with only the name and comment flags
// set, FixedFields leads to Name, then Comment, then Done.
void GzipHeaderReader::advance_past(Step from) {
  count_ = 0;
  if (from < Step::ExtraLength && (flags_ & kFlagExtra)) {
    step_ = Step::ExtraLength;
  } else if (from < Step::Name && (flags_ & kFlagName)) {
    step_ = Step::Name;
  } else if (from < Step::Comment && (flags_ & kFlagComment)) {
    step_ = Step::Comment;
  } else if (from < Step::HeaderCrc && (flags_ & kFlagHeaderCrc)) {
    step_ = Step::HeaderCrc;
  } else {
    step_ = Step::Done;
  }
}

}  // namespace jolvan
