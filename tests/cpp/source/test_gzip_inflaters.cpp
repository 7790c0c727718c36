// The two gzip body inflaters side by side: ISA-L (used when the input can rewind) must give
// exactly what zlib gives (the same bytes in the same buffers, then the same error) on the
// corpus and on damaged and truncated streams, including from a real file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/decoding_reader.h"
#include "source/gzip_decoder.h"
#include "source/reader_factory.h"
#include "engine/run_mode.h"
#include "source/reader_sizes.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::ChunkedInput;
using testing::corpus_file;
using testing::corpus_names;
using testing::drain;
using testing::Drained;
using testing::gzip_compress;
using testing::read_file;
using testing::sample_text;
using testing::ScratchDir;

// Decodes with ISA-L (a rewindable input) or with zlib alone (an input that cannot rewind).
Drained decode(const std::string& compressed, bool rewindable, std::size_t chunk_size,
               std::size_t buffer_size) {
  auto input = std::make_unique<ChunkedInput>(compressed, chunk_size);
  if (!rewindable) input->forbid_rewind();
  DecodingReader reader(std::make_unique<GzipDecoder>(std::move(input)), buffer_size);
  return drain(reader);
}

void expect_same(const Drained& fast, const Drained& reference, const std::string& label) {
  EXPECT_EQ(fast.bytes.size(), reference.bytes.size()) << label;
  EXPECT_TRUE(fast.bytes == reference.bytes) << label;
  EXPECT_EQ(fast.buffer_sizes, reference.buffer_sizes) << label;
  EXPECT_EQ(fast.error.has_value(), reference.error.has_value()) << label;
  if (fast.error && reference.error) {
    EXPECT_EQ(fast.error->message, reference.error->message) << label;
  }
}

void expect_inflaters_agree(const std::string& compressed, const std::string& label,
                            std::size_t chunk_size = kGzipFileInputSize,
                            std::size_t buffer_size = kBatchedBufferBytes) {
  expect_same(decode(compressed, true, chunk_size, buffer_size),
              decode(compressed, false, chunk_size, buffer_size), label);
}

TEST(GzipInflaters, AgreeOnTheCorpusAtEveryLevel) {
  for (const std::string& name : corpus_names()) {
    const std::string content = read_file(corpus_file(name));
    for (const int level : {0, 1, 6, 9}) {
      const std::string compressed = gzip_compress(content, {}, level);
      const std::string label = name + " level " + std::to_string(level);
      const Drained fast = decode(compressed, true, kGzipFileInputSize, kBatchedBufferBytes);
      EXPECT_FALSE(fast.error.has_value()) << label;
      EXPECT_TRUE(fast.bytes == content) << label;
      expect_inflaters_agree(compressed, label);
      expect_inflaters_agree(compressed, label + " in odd chunks", 333, 100'000);
    }
  }
}

// Two members of text that is not too repetitive, so bodies hold several deflate blocks.
std::string two_members() {
  const std::string first = read_file(corpus_file("twitter.json")).substr(0, 300'000);
  return gzip_compress(first) + gzip_compress(sample_text(50'000, 7), {.name = "second"});
}

TEST(GzipInflaters, AgreeOnTruncatedStreams) {
  const std::string compressed = two_members();
  std::vector<std::size_t> cuts = {0, 1, 5, 10, 11, 20, 100, 5'000};
  for (std::size_t cut = 7'919; cut < compressed.size(); cut += 7'919) cuts.push_back(cut);
  for (std::size_t back = 1; back <= 12; ++back) cuts.push_back(compressed.size() - back);
  for (const std::size_t cut : cuts) {
    expect_inflaters_agree(compressed.substr(0, cut), "cut at " + std::to_string(cut));
  }
}

TEST(GzipInflaters, AgreeOnDamagedStreams) {
  const std::string compressed = two_members();
  std::vector<std::size_t> positions = {0, 1, 2, 3, 9, 10, 11, 12, 40, 200};
  for (std::size_t at = 3'001; at < compressed.size(); at += 3'001) positions.push_back(at);
  for (std::size_t back = 1; back <= 10; ++back) positions.push_back(compressed.size() - back);
  for (const std::size_t at : positions) {
    for (const unsigned char mask : {0x01, 0x5A, 0xFF}) {
      std::string damaged = compressed;
      damaged[at] = static_cast<char>(damaged[at] ^ mask);
      expect_inflaters_agree(damaged,
                             "byte " + std::to_string(at) + " xor " + std::to_string(mask));
    }
  }
}

// Members whose dynamic block declares a literal/length code set that zlib rejects as
// invalid and ISA-L decodes anyway. In the first, ISA-L's bytes then miss the trailer's
// checksum; in the second, ISA-L decodes nothing, which an all-zero trailer matches (the CRC-32
// and length of no bytes), so only zlib can tell that the body is broken. The error is zlib's
// either way; ISA-L's bytes may already be out, and begin with zlib's.
TEST(GzipInflaters, AgreeOnBodiesOnlyIsalAccepts) {
  const std::vector<unsigned char> misses_its_checksum = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x75, 0x75, 0x75, 0x75, 0x75, 0x75, 0x75,
      0x75, 0x75, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x50, 0x80, 0x00, 0x01,
      0x83, 0xeb, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
  const std::vector<unsigned char> decodes_to_nothing = {
      0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x75, 0x75, 0x75, 0x75, 0x75, 0x75, 0x75,
      0x75, 0x75, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x50, 0x80, 0x00, 0x01,
      0x83, 0xeb, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00};
  for (const auto* member : {&misses_its_checksum, &decodes_to_nothing}) {
    const std::string compressed(member->begin(), member->end());
    for (const std::size_t chunk_size : {std::size_t{1}, std::size_t{7}, kGzipFileInputSize}) {
      for (const std::size_t buffer_size : {std::size_t{100}, std::size_t{65'536}}) {
        const std::string label = std::to_string(compressed.size()) + " bytes in chunks of " +
                                  std::to_string(chunk_size) + ", buffers of " +
                                  std::to_string(buffer_size);
        const Drained fast = decode(compressed, true, chunk_size, buffer_size);
        const Drained reference = decode(compressed, false, chunk_size, buffer_size);
        ASSERT_TRUE(fast.error.has_value()) << label;
        ASSERT_TRUE(reference.error.has_value()) << label;
        EXPECT_EQ(reference.error->message, "corrupt deflate stream") << label;
        EXPECT_EQ(fast.error->message, reference.error->message) << label;
        EXPECT_TRUE(fast.bytes.starts_with(reference.bytes)) << label;
      }
    }
  }
}

TEST(GzipInflaters, FileInputRewindsToReplayADamagedMember) {
  ScratchDir dir;
  const std::string compressed = two_members();
  struct Case {
    const char* label;
    std::string bytes;
  };
  std::string flipped = compressed;
  flipped[compressed.size() / 3] = static_cast<char>(flipped[compressed.size() / 3] ^ 0x20);
  const Case cases[] = {
      {"whole", compressed},
      {"truncated in the first body", compressed.substr(0, compressed.size() / 2)},
      {"truncated in the last trailer", compressed.substr(0, compressed.size() - 3)},
      {"flipped byte", flipped},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("data.gz");
    testing::write_file(path, c.bytes);
    auto reader = open_file_reader(path, Compression::Unspecified, false, kBatchedBufferBytes);
    ASSERT_TRUE(reader.has_value()) << c.label;
    expect_same(drain(**reader), decode(c.bytes, false, kGzipFileInputSize, kBatchedBufferBytes),
                c.label);
  }
}

}  // namespace
}  // namespace jolvan
