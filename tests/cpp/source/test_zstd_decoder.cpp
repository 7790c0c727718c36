// Zstd decoding: whole frames, concatenated frames, input arriving in chunks of any size, input
// cut short anywhere ("incomplete frame"), and corrupt input named by the library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/decoding_reader.h"
#include "source/reader_factory.h"
#include "engine/run_mode.h"
#include "source/reader_sizes.h"
#include "source/zstd_decoder.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::ChunkedInput;
using testing::drain;
using testing::Drained;
using testing::full_buffers;
using testing::sample_text;
using testing::zstd_compress;

// Sends zstd streams through a ZstdDecoder and a DecodingReader and checks the bytes, the buffer
// sizes and the error that come out. The helper builds the chain: a ChunkedInput over the
// compressed bytes, the decoder that owns it, and the reader that owns the decoder, which drain
// then reads to its end. Chunk size and buffer size are separate parameters because one moves the
// breaks in the input and the other the breaks in the output. The streams are made by joining,
// cutting or damaging frames.
Drained decode(const std::string& compressed, std::size_t chunk_size,
               std::size_t buffer_size = 1000) {
  auto decoder = ZstdDecoder::create(std::make_unique<ChunkedInput>(compressed, chunk_size));
  EXPECT_TRUE(decoder.has_value());
  DecodingReader reader(std::move(*decoder), buffer_size);
  return drain(reader);
}

// A skippable frame: magic 0x184D2A50, a 4-byte length, then that many bytes of anything.
std::string skippable_frame(std::string_view payload) {
  std::string frame("\x50\x2A\x4D\x18", 4);
  const auto size = static_cast<std::uint32_t>(payload.size());
  // The length is written lowest byte first, as the format requires: for "meta" the size 4 becomes
  // the bytes 04 00 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame += static_cast<char>((size >> shift) & 0xFF);
  return frame.append(payload);
}

TEST(ZstdDecoder, DecodesFramesInAnyChunking) {
  const std::string a = sample_text(5000, 1);
  const std::string b = sample_text(2222, 2);
  struct Case {
    const char* label;
    std::string compressed;
    std::string content;
  };
  // Frames that add no content must neither end the stream nor produce an empty buffer. In the
  // two-frame cases the content is 5000 + 2222 = 7222 bytes, so with buffers of 1000 the first
  // frame ends exactly on a buffer edge, and the whole makes seven full buffers and one of 222.
  const Case cases[] = {
      {"empty frame", zstd_compress(""), ""},
      {"one byte", zstd_compress("x"), "x"},
      {"with checksum", zstd_compress(a, 3, true), a},
      {"high level", zstd_compress(a, 19), a},
      {"two frames", zstd_compress(a) + zstd_compress(b), a + b},
      {"empty frame between", zstd_compress(a) + zstd_compress("") + zstd_compress(b), a + b},
      {"skippable frame between", zstd_compress(a) + skippable_frame("meta") + zstd_compress(b),
       a + b},
  };
  for (const Case& c : cases) {
    // Chunks of one byte split every header and block, while the largest size takes each of these
    // streams in one piece.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{131075}}) {
      const Drained drained = decode(c.compressed, chunk);
      // The streamed text is evaluated only when the check fails, which is when `error` holds a
      // value to dereference.
      EXPECT_FALSE(drained.error.has_value()) << c.label << " " << drained.error->message;
      EXPECT_EQ(drained.bytes, c.content) << c.label << " chunk " << chunk;
      EXPECT_EQ(drained.buffer_sizes, full_buffers(c.content.size(), 1000)) << c.label;
    }
  }
}

// No input at all is a clean end, unlike input that stops after a frame has begun.
TEST(ZstdDecoder, EmptyInputIsAnEmptyStream) {
  const Drained drained = decode("", 1000);
  EXPECT_FALSE(drained.error.has_value());
  EXPECT_TRUE(drained.bytes.empty());
}

TEST(ZstdDecoder, InputCutAnywhereInsideAFrameIsIncomplete) {
  const std::string first = sample_text(700, 3);
  const std::string second = sample_text(900, 4);
  const std::string first_frame = zstd_compress(first, 3, true);
  const std::string stream = first_frame + zstd_compress(second, 3, true);
  // Starts at 1 because a cut at 0 leaves empty input, which is a clean end. The frames carry a
  // checksum, so cuts in the last few bytes leave all the content present and must still be
  // reported as incomplete.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    if (cut == first_frame.size()) continue;  // a cut between frames is a clean end
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
      const Drained drained = decode(stream.substr(0, cut), chunk);
      ASSERT_TRUE(drained.error.has_value()) << "cut " << cut;
      EXPECT_EQ(drained.error->message, "incomplete frame") << "cut " << cut;
      EXPECT_EQ(drained.error->kind, IoError::Kind::Decode);
      // How much is delivered before the error is not fixed; it only has to be a prefix of the two
      // texts joined.
      EXPECT_EQ(drained.bytes, (first + second).substr(0, drained.bytes.size())) << cut;
    }
  }
  // The cut that the loop skips: a stream that stops right after a whole frame ends without error.
  const Drained between = decode(stream.substr(0, first_frame.size()), 4096);
  EXPECT_FALSE(between.error.has_value());
  EXPECT_EQ(between.bytes, first);
}

TEST(ZstdDecoder, CorruptInputCarriesTheLibraryErrorName) {
  const std::string content = sample_text(3000);
  const std::string checked = zstd_compress(content, 3, true);
  std::string bad_checksum = checked;
  // The checksum is the last part of a frame, so flipping one bit of the final byte leaves the
  // compressed content intact and makes only the verification fail.
  bad_checksum.back() = static_cast<char>(bad_checksum.back() ^ 1);
  struct Case {
    const char* label;
    std::string compressed;
    std::string message;
  };
  // Bytes after a finished frame are read as the start of another one, so trailing garbage is an
  // error and is not ignored. The messages are the library's own wording, and a zstd release that
  // rewords them would fail these cases.
  const Case cases[] = {
      {"not zstd at all", "{\"a\": 1}", "Unknown frame descriptor"},
      {"garbage after a frame", checked + "garbage", "Unknown frame descriptor"},
      {"checksum", bad_checksum, "Restored data doesn't match checksum"},
  };
  for (const Case& c : cases) {
    const Drained drained = decode(c.compressed, 4096);
    ASSERT_TRUE(drained.error.has_value()) << c.label;
    EXPECT_EQ(drained.error->message, c.message) << c.label;
    EXPECT_EQ(drained.error->kind, IoError::Kind::Decode);
  }
}

// Frames of the formats before the standard one: the library would decode them only when their
// magic number arrived in one chunk, and took this damaged one for an empty frame.
TEST(ZstdDecoder, LegacyFramesAreRefusedInEveryChunking) {
  // The explicit length is needed because the data contains zero bytes, where a string built from
  // the bare literal would stop.
  const std::string legacy("\x27\xb5\x2f\xfd\x94\x00\x41\x00\x27\x09\x00\x00\x00", 13);
  const std::string after_a_frame = zstd_compress(sample_text(100)) + legacy;
  // For the legacy frame by itself, chunks of 1 to 3 bytes split the four-byte magic number, 4
  // delivers exactly that, and the larger ones bring further bytes with it.
  for (const std::size_t chunk : {1, 2, 3, 4, 5, 4096}) {
    for (const std::string* input : {&legacy, &after_a_frame}) {
      const Drained drained = decode(*input, chunk);
      ASSERT_TRUE(drained.error.has_value()) << chunk;
      EXPECT_EQ(drained.error->message, "Unknown frame descriptor") << chunk;
    }
  }
}

TEST(ZstdDecoder, FillsBuffersOfExactlyTheScanSize) {
  constexpr std::size_t kBuffer = 4096;
  // The last size is 5 * 4096 + 17 = 20497 bytes, which must come out as five full buffers and one
  // of 17, however the 300-byte input chunks fall.
  for (const std::size_t size : {kBuffer - 1, kBuffer, kBuffer + 1, 5 * kBuffer + 17}) {
    const std::string content = sample_text(size);
    const Drained drained = decode(zstd_compress(content), 300, kBuffer);
    EXPECT_EQ(drained.bytes, content);
    EXPECT_EQ(drained.buffer_sizes, full_buffers(size, kBuffer)) << size;
  }
}

TEST(ZstdDecoder, ErrorStaysAfterTheContentBeforeIt) {
  const std::string content = sample_text(3000);
  // The two bytes added are the first half of the standard magic number, so a second frame begins
  // and never completes.
  auto decoder = ZstdDecoder::create(
      std::make_unique<ChunkedInput>(zstd_compress(content) + "\x28\xb5", 4096));
  ASSERT_TRUE(decoder.has_value());
  DecodingReader reader(std::move(*decoder), kBatchedBufferBytes);
  const auto first = reader.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), content.size());
  // The error must repeat on later calls; a reader that reported it once and then a normal end
  // would hide the cut.
  for (int again = 0; again < 2; ++again) {
    const auto failed = reader.next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "incomplete frame");
  }
}

TEST(ZstdDecoder, CloseReachesTheInput) {
  int close_calls = 0;
  auto reader = open_decoding_reader(
      std::make_unique<ChunkedInput>(zstd_compress("[1]"), 64, &close_calls), Decoding::Zstd,
      kBatchedBufferBytes);
  ASSERT_TRUE(reader.has_value());
  (*reader)->close();
  // The count is read while the reader still exists, so it shows the explicit close passing
  // through the decoder to the input, not a close made during destruction.
  EXPECT_EQ(close_calls, 1);
}

}  // namespace
}  // namespace jolvan
