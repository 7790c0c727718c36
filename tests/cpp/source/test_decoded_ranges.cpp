// A compressed source cut into ranges while it is decoded: the ranges tile the decoded stream
// exactly, end before lines that open values when there are some, carry the bytes past each
// cut into the next buffer, survive records longer than a range, keep the bytes around each
// range readable while it is held, end a failed stream with its error after every decoded
// byte, and run through any number of ranges with a fixed pool of buffers.
#include "source/decoded_ranges.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "source/gzip_decoder.h"
#include "source/zstd_decoder.h"
#include "source/source_test_support.h"
#include "support/string_decoder.h"

namespace jolvan {
namespace {

using testing::StringDecoder;

std::string text_of(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// NDJSON lines of random lengths (objects and arrays), `count` of them.
std::string random_lines(std::size_t count, std::size_t longest, unsigned seed) {
  std::mt19937 random(seed);
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t length = random() % longest;
    if (i % 3 == 2) {
      text += "[" + std::to_string(i) + ",\"" + std::string(length, 'x') + "\"]\n";
    } else {
      text += "{\"i\":" + std::to_string(i) + ",\"s\":\"" + std::string(length, 'y') + "\"}\n";
    }
  }
  return text;
}

struct Drained {
  std::vector<ByteRange> ranges;
  std::string bytes;  // the ranges' bytes read back in order
  std::optional<IoError> failure;
};

// Takes every range in order, reads it back in pieces of `piece` bytes, and releases it.
Drained drain(DecodedRanges& source, std::size_t piece = 7) {
  Drained drained;
  std::vector<std::uint8_t> scratch;
  for (std::size_t index = 0;; ++index) {
    const std::optional<ByteRange> range = source.range(index);
    if (!range) break;
    drained.ranges.push_back(*range);
    for (std::uint64_t at = range->start; at < range->end;) {
      auto bytes = source.input().read(at, piece, scratch);
      if (!bytes) {
        drained.failure = bytes.error();
        break;
      }
      if (bytes->empty()) break;
      drained.bytes += text_of(bytes->first(std::min<std::size_t>(bytes->size(), range->end - at)));
      at += bytes->size();
    }
    source.release_before(index + 1);
  }
  return drained;
}

std::unique_ptr<DecodedRanges> start(std::string text, DecodedRangesOptions options,
                                     std::optional<std::size_t> fail_at = std::nullopt) {
  auto source =
      DecodedRanges::start(std::make_unique<StringDecoder>(std::move(text), fail_at), options);
  EXPECT_NE(source, nullptr);
  return source;
}

TEST(DecodedCut, FirstLineOpeningAValuePastTheNominalSizeElseTheEndLessTheMargin) {
  struct Case {
    std::string content;
    std::uint64_t nominal;
    std::size_t search;
    std::size_t margin;
    std::size_t cut;
  };
  const Case cases[] = {
      {"{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n", 3, 100, 2, 8},
      {"{\"a\":1}\n[2]\n{\"a\":3}\n", 8, 100, 2, 8},  // a newline just before the nominal cut
      {"{\"a\":1}\n[2]\n{\"a\":3}\n", 9, 100, 2, 12},
      {"{\"a\":1}\n 2\n{\"a\":3}\n", 3, 100, 2, 11},   // a line that opens no value is passed
      {"{\"a\":1}\n{\"a\":2}\n", 3, 100, 9, 7},        // the only line start leaves too little
      {"{\"a\":1}\n{\"a\":2}\n{\"a\":3}\n", 3, 4, 2, 22},  // beyond the search
      {"xxxxxxxxxxxxxxxxxxxx", 5, 100, 4, 16},
  };
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(c.content.data());
    EXPECT_EQ(decoded_cut({bytes, c.content.size()}, c.nominal, c.search, c.margin), c.cut)
        << c.content << " nominal " << c.nominal;
  }
}

TEST(DecodedRanges, RangesTileTheStreamAndEndBeforeLinesThatOpenValues) {
  struct Case {
    std::uint64_t range_bytes;
    std::size_t search_bytes;
    std::size_t buffer_count;
    std::size_t longest_line;
  };
  const Case cases[] = {
      {1, 1000, 1, 40}, {100, 1000, 2, 40}, {257, 4096, 4, 300}, {4096, 64, 3, 20},
  };
  for (const Case& c : cases) {
    const std::string text = random_lines(2000, c.longest_line, 7);
    auto source = start(text, {c.range_bytes, c.search_bytes, c.buffer_count, 1000});
    const Drained drained = drain(*source);
    ASSERT_FALSE(drained.failure);
    EXPECT_EQ(drained.bytes, text);
    ASSERT_GE(drained.ranges.size(), 2u);
    EXPECT_EQ(drained.ranges.front().start, 0u);
    EXPECT_EQ(drained.ranges.back().end, text.size());
    for (std::size_t i = 1; i < drained.ranges.size(); ++i) {
      const ByteRange& range = drained.ranges[i];
      EXPECT_EQ(range.start, drained.ranges[i - 1].end);
      EXPECT_EQ(text[range.start - 1], '\n');
      EXPECT_TRUE(text[range.start] == '{' || text[range.start] == '[');
      EXPECT_GE(range.start - drained.ranges[i - 1].start, c.range_bytes);
    }
  }
}

TEST(DecodedRanges, ARecordLongerThanARangeIsCarriedOrCutAcross) {
  const std::string longest = "{\"s\":\"" + std::string(5000, 'z') + "\"}\n";
  const std::string text = random_lines(50, 30, 1) + longest + random_lines(50, 30, 2);
  // A search past the record finds the line after it; a short one cuts inside the record,
  // a cut the scan will find wrong, and the bytes still tile the stream.
  for (const std::size_t search : {std::size_t{8000}, std::size_t{100}}) {
    auto source = start(text, {200, search, 2, 1000});
    const Drained drained = drain(*source, 1000);
    EXPECT_EQ(drained.bytes, text);
    const std::size_t record = text.find(longest);
    bool cut_inside = false;
    for (const ByteRange& range : drained.ranges) {
      cut_inside |= range.start > record && range.start < record + longest.size();
    }
    EXPECT_EQ(cut_inside, search == 100);
  }
}

TEST(DecodedRanges, TheBytesAroundAHeldRangeStayReadableAfterEarlierRangesAreReleased) {
  const std::string text = random_lines(3000, 50, 3);
  auto source = start(text, {300, 1000, 3, 1000});
  std::vector<std::uint8_t> scratch;
  for (std::size_t index = 0;; ++index) {
    const std::optional<ByteRange> range = source->range(index);
    if (!range) break;
    source->release_before(index);
    const std::uint64_t first = range->start >= 64 ? range->start - 64 : 0;
    const std::uint64_t last = std::min<std::uint64_t>(range->end + 64, text.size());
    std::string around;
    for (std::uint64_t at = first; at < last;) {
      auto bytes = source->input().read(at, last - at, scratch);
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message;
      ASSERT_FALSE(bytes->empty());
      around += text_of(*bytes);
      at += bytes->size();
    }
    EXPECT_EQ(around, text.substr(first, last - first));
  }
}

TEST(DecodedRanges, AFailedStreamEndsWithItsErrorAfterEveryDecodedByte) {
  const std::string text = random_lines(500, 40, 4);
  for (const std::size_t fail_at : {std::size_t{0}, std::size_t{5}, text.size() / 2}) {
    auto source = start(text, {100, 1000, 2, 1000}, fail_at);
    const Drained drained = drain(*source);
    EXPECT_EQ(drained.bytes, text.substr(0, fail_at));
    ASSERT_TRUE(drained.failure);
    EXPECT_EQ(drained.failure->message, "broken");
    EXPECT_EQ(drained.ranges.back().end, fail_at + 1);
  }
}

TEST(DecodedRanges, AnEmptyStreamIsOneEmptyRange) {
  auto source = start("", {100, 1000, 2, 1000});
  const Drained drained = drain(*source);
  ASSERT_EQ(drained.ranges.size(), 1u);
  EXPECT_EQ(drained.ranges[0], (ByteRange{0, 0}));
  EXPECT_FALSE(drained.failure);
}

TEST(DecodedRanges, StopWakesAWaiterAndEndsTheDecoding) {
  // One buffer, never released, holding one range (serial buffers smaller than the search):
  // the second range cannot be decoded.
  auto source = start(random_lines(1000, 40, 5), {100, 1000, 1, 64});
  ASSERT_TRUE(source->range(0));
  std::thread stopper([&] { source->stop(); });
  EXPECT_FALSE(source->range(1));
  stopper.join();
  source.reset();  // joins the decoding thread
}

TEST(DecodedRanges, RealGzipMembersAndZstdFramesDecodeToTheSameRanges) {
  const std::string text = random_lines(20000, 60, 6);
  const std::string half_a = text.substr(0, text.size() / 3);
  const std::string half_b = text.substr(text.size() / 3);
  const std::string gzip = testing::gzip_compress(half_a) + testing::gzip_compress(half_b);
  const std::string zstd = testing::zstd_compress(half_a) + testing::zstd_compress(half_b);
  DecodedRangesOptions options{4096, 1000, 3, 1000};
  const auto bytes_of = [](const std::string& data) {
    return SharedBytes{std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
                       nullptr};
  };
  auto gzip_decoder =
      std::make_unique<GzipDecoder>(std::make_unique<BytesInput>(bytes_of(gzip), 1000));
  gzip_decoder->read_first_header();
  auto zstd_decoder = ZstdDecoder::create(std::make_unique<BytesInput>(bytes_of(zstd), 1000));
  ASSERT_TRUE(zstd_decoder.has_value());
  auto gzip_source = DecodedRanges::start(std::move(gzip_decoder), options);
  auto zstd_source = DecodedRanges::start(std::move(*zstd_decoder), options);
  const Drained from_gzip = drain(*gzip_source, 333);
  const Drained from_zstd = drain(*zstd_source, 333);
  EXPECT_EQ(from_gzip.bytes, text);
  EXPECT_EQ(from_zstd.bytes, text);
  EXPECT_EQ(from_gzip.ranges, from_zstd.ranges);
}

}  // namespace
}  // namespace jolvan
