// The threaded decoder: byte-identical output to decoding on the scanning thread, in full
// 4 MiB buffers, errors after the good bytes, and a prompt stop when the scan goes away.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "source/channel.h"
#include "source/decoding_reader.h"
#include "source/gzip_decoder.h"
#include "source/reader_factory.h"
#include "engine/run_mode.h"
#include "source/reader_sizes.h"
#include "source/threaded_decoder.h"
#include "source/zstd_decoder.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::ChunkedInput;
using testing::drain;
using testing::Drained;
using testing::full_buffers;
using testing::gzip_compress;
using testing::sample_text;
using testing::ScratchDir;
using testing::zstd_compress;

// Runs ThreadedDecoder over gzip and zstd streams and compares it with a plain DecodingReader and
// with the original text, then tests the Channel template by itself. Compressed bytes go from a
// ChunkedInput into a StreamDecoder, which the reader under test owns, and drain collects the
// bytes, the buffer sizes and the error, if there is one. The other cases end the stream in other
// ways: input cut short, an allocation that fails on the decoding thread, and a reader destroyed
// before its data is used up.
std::unique_ptr<StreamDecoder> decoder_for(const std::string& compressed, Decoding decoding) {
  auto input = std::make_unique<ChunkedInput>(compressed, 8192);
  if (decoding == Decoding::Gzip) return std::make_unique<GzipDecoder>(std::move(input));
  return std::move(*ZstdDecoder::create(std::move(input)));
}

TEST(ThreadedDecoder, MatchesTheDirectReaderByteForByte) {
  // The sizes sit around the edge of one buffer: one byte less leaves it short, an exact fit must
  // not be followed by an empty buffer, and one byte more needs a second buffer.
  const std::size_t sizes[] = {0, 1, kThreadedBufferSize - 1, kThreadedBufferSize,
                               kThreadedBufferSize + 1, 3 * kThreadedBufferSize + 12'345};
  for (const std::size_t size : sizes) {
    const std::string content = sample_text(size, static_cast<std::uint32_t>(size));
    for (const Decoding decoding : {Decoding::Gzip, Decoding::Zstd}) {
      const std::string compressed =
          decoding == Decoding::Gzip ? gzip_compress(content, {}, 1) : zstd_compress(content, 1);
      // Each reader gets its own decoder over the same compressed bytes, since reading uses a
      // decoder up.
      DecodingReader direct(decoder_for(compressed, decoding), kBatchedBufferBytes);
      ThreadedDecoder threaded(decoder_for(compressed, decoding));
      ASSERT_TRUE(threaded.has_thread());
      const Drained from_direct = drain(direct);
      const Drained from_thread = drain(threaded);
      EXPECT_FALSE(from_thread.error.has_value());
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of text. The check
      // against `content` below also catches an error that both readers share.
      EXPECT_TRUE(from_thread.bytes == from_direct.bytes) << size;
      EXPECT_TRUE(from_thread.bytes == content) << size;
      EXPECT_EQ(from_thread.buffer_sizes, full_buffers(size, kThreadedBufferSize)) << size;
    }
  }
}

TEST(ThreadedDecoder, DeliversGoodBytesThenTheError) {
  const std::string content = sample_text(kThreadedBufferSize + 500);
  const std::string compressed = zstd_compress(content);
  // Without its last five bytes the frame cannot be complete. The content is one full buffer plus
  // 500 bytes, so a full buffer must still arrive before the error; how much of the rest follows
  // is left open, and only has to match the content.
  const std::string cut = compressed.substr(0, compressed.size() - 5);
  ThreadedDecoder threaded(decoder_for(cut, Decoding::Zstd));
  const Drained drained = drain(threaded);
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_EQ(drained.error->message, "incomplete frame");
  ASSERT_FALSE(drained.buffer_sizes.empty());
  EXPECT_EQ(drained.buffer_sizes.front(), kThreadedBufferSize);
  EXPECT_TRUE(drained.bytes == content.substr(0, drained.bytes.size()));
}

// Hands out `good_fills` buffers of one byte, then fails to allocate.
class ExhaustedDecoder final : public StreamDecoder {
 public:
  explicit ExhaustedDecoder(int good_fills) : good_fills_(good_fills) {}
  std::expected<std::size_t, IoError> fill(std::span<std::uint8_t> out) override {
    // The test happens before the decrement: starting from 2, the calls see 2 and 1 and return a
    // byte, and the third sees 0 and throws. A fourth call would see -1 and return bytes again, so
    // a thread that went on after the failure would show up as extra output.
    if (good_fills_-- == 0) throw std::bad_alloc();
    out[0] = 'x';
    return 1;
  }
  void close() override {}

 private:
  int good_fills_;
};

TEST(ThreadedDecoder, RunningOutOfMemoryOnTheThreadBecomesTheStreamsError) {
  ThreadedDecoder threaded(std::make_unique<ExhaustedDecoder>(2));
  ASSERT_TRUE(threaded.has_thread());
  const Drained drained = drain(threaded);
  // The two bytes fill only a tiny part of a buffer, yet they must be delivered before the error
  // and not be dropped with it.
  EXPECT_EQ(drained.bytes, "xx");
  ASSERT_TRUE(drained.error.has_value());
  EXPECT_EQ(drained.error->kind, IoError::Kind::OutOfMemory);
}

TEST(ThreadedDecoder, StopsWhenTheScanGoesAway) {
  // Far more data than the pool holds: the thread must be blocked waiting for a free buffer
  // when the reader is dropped, and must end instead of waiting forever.
  const std::string content = sample_text(12 * kThreadedBufferSize);
  const std::string compressed = zstd_compress(content, 1);
  // At most two of the twelve buffers' worth of content are taken, so at least ten are still to be
  // decoded when the reader is dropped.
  for (const int buffers_taken : {0, 1, 2}) {
    auto threaded = std::make_unique<ThreadedDecoder>(decoder_for(compressed, Decoding::Zstd));
    for (int i = 0; i < buffers_taken; ++i) {
      const auto buffer = threaded->next();
      ASSERT_TRUE(buffer.has_value());
      EXPECT_EQ(buffer->size(), kThreadedBufferSize);
    }
    threaded.reset();  // joins the decoding thread
  }
}

TEST(ThreadedDecoder, ThreadedFilesMatchInThreadFiles) {
  ScratchDir dir;
  const std::string content = sample_text(2 * kThreadedBufferSize + 7);
  testing::write_file(dir.file("x.ndjson.gz"), gzip_compress(content, {}, 1));
  testing::write_file(dir.file("x.ndjson.zst"), zstd_compress(content, 1));
  for (const char* name : {"x.ndjson.gz", "x.ndjson.zst"}) {
    auto threaded = open_file_reader(dir.file(name), Compression::Unspecified, true,
                                     kBatchedBufferBytes);
    ASSERT_TRUE(threaded.has_value());
    // Another kind of reader could return the same bytes, so the type is checked too; otherwise
    // the test could pass without any threaded decoding.
    ASSERT_NE(dynamic_cast<ThreadedDecoder*>(threaded->get()), nullptr) << name;
    const Drained drained = drain(**threaded);
    EXPECT_TRUE(drained.bytes == content) << name;
    // The thread's buffers are 4 MiB whatever the scan buffer size.
    EXPECT_EQ(drained.buffer_sizes, full_buffers(content.size(), kThreadedBufferSize)) << name;
  }
}

// With room for three items and only two queued, the refusal of the third send comes from close
// and not from a full queue. Items queued before close are still received, and only then does
// receive report the end.
TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  Channel<int> channel(3);
  EXPECT_TRUE(channel.send(1));
  EXPECT_TRUE(channel.send(2));
  channel.close();
  EXPECT_FALSE(channel.send(3));
  EXPECT_EQ(channel.receive(), 1);
  EXPECT_EQ(channel.receive(), 2);
  EXPECT_EQ(channel.receive(), std::nullopt);
}

TEST(Channel, DisconnectDropsQueuedItemsAndWakesWaiters) {
  Channel<int> channel(1);
  EXPECT_TRUE(channel.send(1));
  // The queue is already full, so this send fails in either order of events: if it runs first it
  // waits until disconnect wakes it, and if disconnect comes first it is refused. Without the
  // wake-up, join would hang.
  std::thread blocked_sender([&] { EXPECT_FALSE(channel.send(2)); });
  channel.disconnect();
  blocked_sender.join();
  // Unlike close, disconnect discards the queued 1, so receive reports the end at once.
  EXPECT_EQ(channel.receive(), std::nullopt);
}

}  // namespace
}  // namespace jolvan
