/*
 * Checks the output sinks on their own, without a run: which compression a path selects, what the
 * file holds after finish or abandon, and how system errors are reported. The order of use is
 * create_output, any number of writes, then finish for a complete file or abandon to give up
 * early. written_through follows that order with the texts from pieces and returns what it wrote,
 * for comparison with the decoded file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <string>

#include "ndjson/output_sink.h"
#include "ndjson_test_support.h"

namespace jolvan {
namespace {

using testing::file_bytes;
using testing::gunzip;
using testing::TempDir;
using testing::unzstd;

// Text that compresses a little, in pieces of many sizes (some larger than every buffer).
std::vector<std::string> pieces() {
  // The fixed seed gives the same texts on each call, so a failure can be repeated.
  std::mt19937 random(7);
  std::vector<std::string> out;
  // The sizes cover an empty piece, the values just below, at and above 8192, and small pieces
  // after large ones.
  for (const std::size_t size : {0, 1, 100, 8191, 8192, 8193, 40000, 300000, 5, 70000}) {
    std::string piece;
    for (std::size_t i = 0; i < size; ++i) piece += static_cast<char>('a' + random() % 6);
    out.push_back(piece);
  }
  return out;
}

std::string written_through(const std::string& path, bool finish) {
  auto sink = create_output(path);
  EXPECT_TRUE(sink.has_value()) << sink.error();
  std::string all;
  for (const std::string& piece : pieces()) {
    EXPECT_TRUE((*sink)->write(piece).has_value());
    all += piece;
  }
  if (finish) {
    EXPECT_TRUE((*sink)->finish().has_value());
  } else {
    (*sink)->abandon();
  }
  return all;
}

TEST(OutputSink, CompressionFollowsTheEndingInAnyCase) {
  const struct {
    std::string path;
    OutputCompression expected;
  } cases[] = {
      {"out.ndjson", OutputCompression::Plain},   {"x.json", OutputCompression::Plain},
      {"OUT.NDJSON.GZ", OutputCompression::Gzip}, {"a.gz", OutputCompression::Gzip},
      {"out.ndjson.zstd", OutputCompression::Zstd}, {"out.zst", OutputCompression::Zstd},
      {"OUT.ZsT", OutputCompression::Zstd},       {"out.gzip", OutputCompression::Plain},
      {"gz", OutputCompression::Plain},           {"out.zs", OutputCompression::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(output_compression_of(c.path), c.expected) << c.path;
}

TEST(OutputSink, EveryKindRoundTripsThroughTheLibraryDecoders) {
  TempDir dir;
  const std::string plain = dir.file("out.ndjson");
  EXPECT_EQ(file_bytes(plain), written_through(plain, true));
  const std::string gzip = dir.file("OUT.NDJSON.GZ");
  const std::string gzip_content = written_through(gzip, true);
  EXPECT_EQ(gunzip(file_bytes(gzip)), gzip_content);
  // A gzip stream starts with these two bytes, which shows that the file itself is compressed.
  EXPECT_EQ(file_bytes(gzip).substr(0, 2), "\x1f\x8b");
  for (const std::string name : {"out.zst", "out.ndjson.zstd"}) {
    const std::string zstd = dir.file(name);
    const std::string zstd_content = written_through(zstd, true);
    EXPECT_EQ(unzstd(file_bytes(zstd)), zstd_content);
  }
}

TEST(OutputSink, NothingWrittenStillMakesAWholeStream) {
  TempDir dir;
  for (const std::string name : {"empty.ndjson", "empty.gz", "empty.zst"}) {
    // Each sink is finished and destroyed within its turn of the loop, before the files are read
    // below.
    auto sink = create_output(dir.file(name));
    ASSERT_TRUE(sink.has_value());
    ASSERT_TRUE((*sink)->finish().has_value());
  }
  EXPECT_EQ(file_bytes(dir.file("empty.ndjson")), "");
  // gunzip and unzstd give no value when decoding fails, and that differs from an empty text.
  // These checks therefore demand a valid stream with nothing in it.
  EXPECT_EQ(gunzip(file_bytes(dir.file("empty.gz"))), "");
  EXPECT_EQ(unzstd(file_bytes(dir.file("empty.zst"))), "");
}

TEST(OutputSink, AbandonedStreamsKeepWhatTheirKindKeeps) {
  TempDir dir;
  // Plain: the writer's buffer is flushed.
  const std::string plain = dir.file("a.ndjson");
  EXPECT_EQ(file_bytes(plain), written_through(plain, false));
  // Gzip: the stream is ended with its trailer, so it decodes whole.
  const std::string gzip = dir.file("a.gz");
  EXPECT_EQ(gunzip(file_bytes(gzip)), written_through(gzip, false));
  // Zstd: the frame is left unfinished.
  const std::string zstd = dir.file("a.zst");
  written_through(zstd, false);
  // No value means that the decoder refuses the cut-off frame, so a reader can tell an abandoned
  // zstd file from a finished one.
  EXPECT_EQ(unzstd(file_bytes(zstd)), std::nullopt);
}

TEST(OutputSink, CreationFailureNamesThePathAndTheSystemError) {
  TempDir dir;
  // The directory missing is not created first, so the open fails with system error 2.
  const std::string path = dir.file("missing/out.ndjson");
  auto sink = create_output(path);
  ASSERT_FALSE(sink.has_value());
  EXPECT_EQ(sink.error(),
            "cannot create \"" + path + "\": No such file or directory (os error 2)");
}

TEST(OutputSink, AnExistingFileIsTruncatedAndModesFollowTheMask) {
  TempDir dir;
  const std::string path = dir.file("out.ndjson");
  {
    // The first content has 21 bytes and the second only 2, so without truncation the old tail
    // would still follow the x line.
    auto sink = create_output(path);
    ASSERT_TRUE((*sink)->write("a long first content\n").has_value());
    ASSERT_TRUE((*sink)->finish().has_value());
  }
  const mode_t old_mask = umask(022);
  auto sink = create_output(path);
  // The mask belongs to the whole process and matters only while a file is being created, so the
  // old value is put back at once, before any check can leave the test.
  umask(old_mask);
  ASSERT_TRUE((*sink)->write("x\n").has_value());
  ASSERT_TRUE((*sink)->finish().has_value());
  EXPECT_EQ(file_bytes(path), "x\n");
  const mode_t new_mask = umask(0);
  auto fresh = create_output(dir.file("fresh.ndjson"));
  umask(new_mask);
  ASSERT_TRUE((*fresh)->finish().has_value());
  struct stat status {};
  ASSERT_EQ(stat(dir.file("fresh.ndjson").c_str(), &status), 0);
  // With an empty mask the mode shows exactly what the sink asked for, read and write for all. The
  // & 0777 drops the file type bits that stat puts in the same field.
  EXPECT_EQ(status.st_mode & 0777, 0666u);
}

TEST(OutputSink, WriteFailuresAreReported) {
  // /dev/full accepts the open and refuses every write.
  auto sink = create_output("/dev/full");
  ASSERT_TRUE(sink.has_value());
  // A small text could wait in a buffer and fail only later. 100000 bytes in one call make write
  // itself report the error.
  const std::string big(100000, 'x');
  auto written = (*sink)->write(big);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error(), "No space left on device (os error 28)");
}

}  // namespace
}  // namespace jolvan
