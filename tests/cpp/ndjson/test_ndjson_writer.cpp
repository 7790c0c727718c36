/*
 * Writes the lines of a run to real files and reads them back, to check the line count, the bytes
 * and the errors of write_ndjson_lines. The helper write_file joins the steps: it opens a sink for
 * the path, starts a run over JSON in memory, writes the lines and decodes the file by the kind
 * its path ending selects. rows_of makes input that already has the form of the output, so a test
 * can compare the file with its own input.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ndjson/ndjson_writer.h"
#include "ndjson_run_support.h"
#include "ndjson_test_support.h"

namespace jolvan {
namespace {

using testing::file_bytes;
using testing::gunzip;
using testing::TempDir;
using testing::unzstd;
using testing::whole_rows;

// On success result holds the number of lines written. The content is filled in after a failure
// too, so a test can see what the file kept.
struct Written {
  std::expected<std::uint64_t, RunError> result;
  std::string content;  // as read back (decompressed), or the raw bytes when it does not decode
};

Written write_file(const std::string& path, std::string_view json, const NdjsonSpec& spec,
                   std::size_t buffer_size = 1 << 20) {
  auto sink = create_output(path);
  EXPECT_TRUE(sink.has_value());
  auto reader = std::make_unique<MemoryReader>(MemoryReader::with_buffer_size(json, buffer_size));
  auto run = NdjsonRun::start(spec, std::move(reader), NdjsonRunOptions{});
  EXPECT_TRUE(run.has_value());
  Written written{write_ndjson_lines(**run, **sink), {}};
  // The sink is still alive at this point, so the bytes must have reached the file by the time
  // write_ndjson_lines returns.
  const std::string bytes = file_bytes(path);
  switch (output_compression_of(path)) {
    case OutputCompression::Plain: written.content = bytes; break;
    // A stream that does not decode turns into a marker text, which no expected content equals, so
    // the comparison fails and shows why.
    case OutputCompression::Gzip: written.content = gunzip(bytes).value_or("<bad gzip>"); break;
    case OutputCompression::Zstd: written.content = unzstd(bytes).value_or("<bad zstd>"); break;
  }
  return written;
}

std::string rows_of(int count, int width) {
  std::string ndjson;
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    // Ids are padded with zeros to a fixed width: with width 4, id 7 becomes 0007. The width must
    // not be less than the digits of the largest id, or the subtraction wraps to a huge count.
    ndjson += "{\"id\":\"" + std::string(width - id.size(), '0') + id + "\"}\n";
  }
  return ndjson;
}

TEST(NdjsonWriter, EveryKindHoldsTheLinesEachEndedByALineFeed) {
  TempDir dir;
  const std::string ndjson = rows_of(50000, 20);  // 1.5 MB: more than one line buffer
  for (const std::string name : {"out.ndjson", "out.ndjson.gz", "out.zst"}) {
    const Written written = write_file(dir.file(name), ndjson, whole_rows(""), 65536);
    ASSERT_TRUE(written.result.has_value()) << name;
    EXPECT_EQ(*written.result, 50000u);
    EXPECT_EQ(written.content, ndjson) << name;
  }
}

TEST(NdjsonWriter, NoLinesLeavesAnEmptyFileOrAnEmptyStream) {
  TempDir dir;
  for (const std::string name : {"out.ndjson", "out.gz", "out.zstd"}) {
    // The path b matches nothing in the row. The compressed files must still decode to empty text,
    // as a file of zero bytes without a stream would not do.
    const Written written = write_file(dir.file(name), "{\"a\":1}\n", whole_rows("b"));
    ASSERT_TRUE(written.result.has_value());
    EXPECT_EQ(*written.result, 0u);
    EXPECT_EQ(written.content, "") << name;
  }
  const Written limited = write_file(dir.file("zero.ndjson"), "{\"a\":1}\n", whole_rows("", 0));
  EXPECT_EQ(*limited.result, 0u);
}

// After a failure of the run the file holds every row finished before it, as whole lines,
// also the ones still in the line buffer, and a compressed stream is ended so it reads back.
TEST(NdjsonWriter, AFailureKeepsEveryLineFinishedBeforeIt) {
  TempDir dir;
  const int width = 100;
  const std::string good = rows_of(30000, width);  // 3.2 MB of rows, 109 bytes each
  // The broken row comes last, so the run fails only after all the good rows have been read.
  const std::string json = good + "{\"id\": ]\n";
  for (const std::string name : {"out.ndjson", "out.gz", "out.zst"}) {
    const Written written = write_file(dir.file(name), json, whole_rows(""), 65536);
    ASSERT_FALSE(written.result.has_value());
    EXPECT_EQ(written.result.error().kind, RunError::Kind::Corrupted);
    EXPECT_EQ(written.content, good) << name;
  }
}

TEST(NdjsonWriter, WriteFailuresAreOutputWriteErrors) {
  // Opening this Linux device works and writing to it fails, so the error has to come out of
  // write_ndjson_lines and not out of create_output.
  auto sink = create_output("/dev/full");
  ASSERT_TRUE(sink.has_value());
  const std::string ndjson = rows_of(30000, 100);
  auto reader = std::make_unique<MemoryReader>(MemoryReader::with_buffer_size(ndjson, 65536));
  auto run = NdjsonRun::start(whole_rows(""), std::move(reader), NdjsonRunOptions{});
  ASSERT_TRUE(run.has_value());
  auto written = write_ndjson_lines(**run, **sink);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(),
            "error writing output: No space left on device (os error 28)");
}

}  // namespace
}  // namespace jolvan
