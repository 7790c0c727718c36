// Gzip decoding: whole members with every optional header field, concatenated members, input
// arriving in chunks of any size, and each kind of damage with its message.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/decoding_reader.h"
#include "source/gzip_decoder.h"
#include "source/gzip_header.h"
#include "source/reader_factory.h"
#include "engine/run_mode.h"
#include "source/reader_sizes.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::ChunkedInput;
using testing::drain;
using testing::Drained;
using testing::full_buffers;
using testing::gzip_compress;
using testing::GzipHeaderFields;
using testing::sample_text;

// Decoder errors are compared with these texts for equality, so a change of wording in the decoder
// needs the same change here.
constexpr const char* kInvalidHeader = "invalid gzip header";
constexpr const char* kCorruptDeflate = "corrupt deflate stream";
// The damage cases expect this text for a wrong CRC, a wrong length and a trailer that ends early.
constexpr const char* kChecksum = "corrupt gzip stream does not have a matching checksum";
constexpr const char* kFieldTooLong = "gzip header field too long";

// Decodes `compressed` handed over in chunks of `chunk_size` bytes into buffers of
// `buffer_size` bytes.
Drained decode(const std::string& compressed, std::size_t chunk_size,
               std::size_t buffer_size = 1000) {
  DecodingReader reader(
      std::make_unique<GzipDecoder>(std::make_unique<ChunkedInput>(compressed, chunk_size)),
      buffer_size);
  return drain(reader);
}

// Every content is decoded at three chunk sizes against the same expected bytes and buffer sizes,
// so a decoder that let the input's chunking show in its output would fail.
TEST(GzipDecoder, DecodesWholeMembersInAnyChunking) {
  struct Case {
    const char* label;
    std::string content;
    GzipHeaderFields fields;
  };
  // The first extra field passes its length, 8, to keep the zero byte inside it: two id bytes, 04
  // 00 as a little-endian length of four, then the four data bytes. The last case pins the limit
  // as inclusive: a name of kMaxGzipHeaderField characters is accepted, and the damage test shows
  // that one more is refused.
  const Case cases[] = {
      {"empty member", "", {}},
      {"one byte", "x", {}},
      {"plain", sample_text(5000), {}},
      {"name", sample_text(3000), {.name = "events.ndjson"}},
      {"comment", sample_text(3000), {.comment = "made for a test"}},
      {"extra", sample_text(3000), {.extra = std::string("AB\x04\0wxyz", 8)}},
      {"header crc", sample_text(3000), {.header_crc = true}},
      {"all fields",
       sample_text(3000),
       {.name = "n", .comment = "c", .extra = "EX\x01\0z", .header_crc = true}},
      {"long name split across chunks", "[1]", {.name = std::string(20'000, 'n')}},
      {"name of the largest length", "[2]", {.name = std::string(kMaxGzipHeaderField, 'n')}},
  };
  for (const Case& c : cases) {
    const std::string compressed = gzip_compress(c.content, c.fields);
    // Chunks of one byte put a boundary inside every multi-byte header field and trailer value. At
    // 8192 the short members can arrive in one piece, while the 20,000-character name still spans
    // several chunks.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
      const Drained drained = decode(compressed, chunk);
      // The streamed operands are evaluated only when the expectation fails, which is when an
      // error exists, so the empty optional is not dereferenced on success.
      EXPECT_FALSE(drained.error.has_value()) << c.label << " " << drained.error->message;
      EXPECT_EQ(drained.bytes, c.content) << c.label << " chunk " << chunk;
      EXPECT_EQ(drained.buffer_sizes, full_buffers(c.content.size(), 1000)) << c.label;
    }
  }
}

// The empty member in the middle yields no bytes and must not be taken for the end of the stream.
// With 2500 and 1700 bytes of content, the third buffer of 1000 holds the last 500 bytes of the
// first text and the first 500 of the second.
TEST(GzipDecoder, ConcatenatedMembersReadAsOneStream) {
  const std::string first = sample_text(2500, 1);
  const std::string second = sample_text(1700, 2);
  const std::string compressed = gzip_compress(first) + gzip_compress("") +
                                 gzip_compress(second, {.name = "second"});
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{13}, std::size_t{32768}}) {
    const Drained drained = decode(compressed, chunk);
    EXPECT_FALSE(drained.error.has_value());
    EXPECT_EQ(drained.bytes, first + second) << chunk;
    // Buffers fill across member boundaries.
    EXPECT_EQ(drained.buffer_sizes, full_buffers(first.size() + second.size(), 1000));
  }
}

// No bytes at all is a normal end without any buffer, unlike a lone magic byte, which the damage
// test expects to fail as a header cut short.
TEST(GzipDecoder, EmptyInputIsAnEmptyStream) {
  const Drained drained = decode("", 8192);
  EXPECT_FALSE(drained.error.has_value());
  EXPECT_TRUE(drained.bytes.empty());
  EXPECT_TRUE(drained.buffer_sizes.empty());
}

// Returns `text` with the byte at `at` (counted from the end when negative) replaced.
std::string with_byte(std::string text, long at, char byte) {
  // An index of -1 is the last byte and -8 the first byte of the gzip trailer. There is no bounds
  // check, so the index must lie inside the text. The text is taken by value, leaving the caller's
  // member intact for the next case.
  text[at >= 0 ? static_cast<std::size_t>(at) : text.size() - static_cast<std::size_t>(-at)] =
      byte;
  return text;
}

TEST(GzipDecoder, DamageIsReportedWithItsMessage) {
  const std::string content = sample_text(4000);
  const std::string member = gzip_compress(content);
  // The fixed header is ten bytes, so with no other optional field the header checksum sits at
  // bytes 10 and 11.
  const std::string with_crc = gzip_compress(content, {.header_crc = true});
  // With a name the header is 10 + 2 bytes, so the deflate body starts at 12.
  const std::string named = gzip_compress(content, {.name = "a"});
  struct Case {
    const char* label;
    std::string compressed;
    const char* message;
  };
  // Flipping a bit with ^ 1 guarantees a byte that differs from the original, whatever the
  // compressor wrote. The trailer holds the CRC-32 and then the length, four bytes each, so offset
  // -8 damages only the CRC and -1 only the length. In the reserved block case, 0x07 sets the
  // final-block bit and both type bits. Whatever follows a complete member must be another header,
  // so even zero padding is an error.
  const Case cases[] = {
      {"not gzip at all", "{\"a\": 1}", kInvalidHeader},
      {"second magic byte", with_byte(member, 1, '\x8c'), kInvalidHeader},
      {"method is not deflate", with_byte(member, 2, '\x07'), kInvalidHeader},
      {"reserved flag", with_byte(member, 3, '\x20'), kInvalidHeader},
      {"header cut short", member.substr(0, 6), kInvalidHeader},
      {"lone magic byte", member.substr(0, 1), kInvalidHeader},
      {"header checksum", with_byte(with_crc, 10, static_cast<char>(with_crc[10] ^ 1)),
       kInvalidHeader},
      {"name without end", gzip_compress("", {.name = std::string(kMaxGzipHeaderField + 1, 'n')}),
       kFieldTooLong},
      {"comment without end",
       gzip_compress("", {.comment = std::string(kMaxGzipHeaderField + 1, 'c')}), kFieldTooLong},
      // Block type 3 is reserved in deflate.
      {"reserved block type", with_byte(named, 12, '\x07'), kCorruptDeflate},
      {"body cut short", member.substr(0, member.size() / 2), kCorruptDeflate},
      {"checksum", with_byte(member, -8, static_cast<char>(member[member.size() - 8] ^ 1)),
       kChecksum},
      {"length", with_byte(member, -1, static_cast<char>(member.back() ^ 1)), kChecksum},
      {"trailer cut short", member.substr(0, member.size() - 3), kChecksum},
      {"garbage after a member", member + "garbage", kInvalidHeader},
      {"zero padding after a member", member + std::string(4, '\0'), kInvalidHeader},
  };
  for (const Case& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{8192}}) {
      const Drained drained = decode(c.compressed, chunk);
      ASSERT_TRUE(drained.error.has_value()) << c.label;
      EXPECT_EQ(drained.error->message, c.message) << c.label << " chunk " << chunk;
      EXPECT_EQ(drained.error->kind, IoError::Kind::Decode) << c.label;
      // What was delivered before the error is decoded content, never garbage.
      EXPECT_EQ(drained.bytes, content.substr(0, drained.bytes.size())) << c.label;
    }
  }
}

// The trailing "x" is read as the start of a second member. The first call must still return all
// 3000 bytes without an error, and the failure comes with the next call.
TEST(GzipDecoder, ContentBeforeDamageIsDeliveredThenTheErrorStays) {
  const std::string content = sample_text(3000);
  DecodingReader reader(std::make_unique<GzipDecoder>(std::make_unique<ChunkedInput>(
                            gzip_compress(content) + "x", 8192)),
                        kBatchedBufferBytes);
  const auto first = reader.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), content.size());
  // The second round checks that the error is kept and repeated, not replaced by an end of stream.
  for (int again = 0; again < 2; ++again) {
    const auto failed = reader.next();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, kInvalidHeader);
  }
}

// The input fails on its first pull, before any header byte arrives. The decoder must not turn
// that into a header error.
TEST(GzipDecoder, InputErrorsPassThrough) {
  class FailingInput final : public CompressedInput {
   public:
    std::expected<std::span<const std::uint8_t>, IoError> pull() override {
      return std::unexpected(IoError{IoError::Kind::Os, "Input/output error (os error 5)"});
    }
  };
  DecodingReader reader(std::make_unique<GzipDecoder>(std::make_unique<FailingInput>()), 1000);
  const auto result = reader.next();
  ASSERT_FALSE(result.has_value());
  // Comparing the whole IoError also checks that the kind stays Os, where damaged data gives
  // Decode.
  EXPECT_EQ(result.error(), (IoError{IoError::Kind::Os, "Input/output error (os error 5)"}));
}

TEST(GzipDecoder, FillsBuffersOfExactlyTheScanSize) {
  constexpr std::size_t kBuffer = 4096;
  // The sizes are 4095, 4096, 4097 and 12288: one byte short of a buffer, an exact fit, one byte
  // spilling into a second buffer, and three full ones.
  for (const std::size_t size : {kBuffer - 1, kBuffer, kBuffer + 1, 3 * kBuffer}) {
    const std::string content = sample_text(size);
    const Drained drained = decode(gzip_compress(content), 512, kBuffer);
    EXPECT_EQ(drained.bytes, content);
    EXPECT_EQ(drained.buffer_sizes, full_buffers(size, kBuffer)) << size;
  }
}

// The counter is declared before the reader, so it outlives the input that holds its address. It
// is checked while the reader still exists, so the count comes from the explicit close and not
// from destruction, and nothing has been read by then.
TEST(GzipDecoder, CloseReachesTheInput) {
  int close_calls = 0;
  auto reader = open_decoding_reader(
      std::make_unique<ChunkedInput>(gzip_compress("[1]"), 64, &close_calls), Decoding::Gzip,
      kBatchedBufferBytes);
  ASSERT_TRUE(reader.has_value());
  (*reader)->close();
  EXPECT_EQ(close_calls, 1);
}

TEST(GzipDecoder, PluggedInputIsNotReadBeforeTheFirstBuffer) {
  auto input = std::make_unique<ChunkedInput>(gzip_compress("[1]"), 64);
  // Moving the unique_ptr hands over ownership but leaves the object where it is, so this
  // reference stays valid as long as the reader keeps the input alive.
  const ChunkedInput& watched = *input;
  auto reader = open_decoding_reader(std::move(input), Decoding::Gzip, kBatchedBufferBytes);
  ASSERT_TRUE(reader.has_value());
  // Opening must not pull, not even to check the header; the drain below then shows that the
  // untouched input still decodes in full.
  EXPECT_EQ(watched.pulls(), 0);
  const Drained drained = drain(**reader);
  EXPECT_EQ(drained.bytes, "[1]");
}

}  // namespace
}  // namespace jolvan
