// Inputs read at any offset, for scans in parallel ranges: plain files (pread) and bytes, what
// they refuse (compressed inputs, directories), and a file that shrinks while it is read.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/range_input.h"
#include "source/reader_sizes.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::sample_text;
using testing::ScratchDir;
using testing::write_file;

// Copies by pointer and length, so zero bytes survive and the string does not depend on the buffer
// behind the span.
std::string text_of(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(RangeInput, FilesAndBytesReadAnyRangeClippedToTheirSize) {
  ScratchDir dir;
  const std::string text = sample_text(10'000);
  write_file(dir.file("plain.ndjson"), text);
  // The 4096 comes back as the serial buffer size and does not restrict ranges: the read of 2
  // bytes at 4095 crosses it.
  auto file = open_file_range_input(dir.file("plain.ndjson"), Compression::Unspecified, 4096);
  auto bytes = bytes_range_input(SharedBytes::adopt(text), Compression::Unspecified);
  ASSERT_TRUE(file && bytes);
  EXPECT_EQ(file->serial_buffer_size(), 4096u);
  EXPECT_EQ(bytes->serial_buffer_size(), kBytesSliceSize);
  for (const RangeInput* input : {file.get(), bytes.get()}) {
    EXPECT_EQ(input->size(), text.size());
    std::vector<std::uint8_t> scratch;
    // With 10,000 bytes, a read of 100 at 9,990 is cut to 10, and a read at 10,000 succeeds with
    // nothing.
    for (const auto& [offset, length] : std::vector<std::pair<std::size_t, std::size_t>>{
             {0, 10}, {4095, 2}, {9'990, 100}, {10'000, 5}, {3, 0}}) {
      auto read = input->read(offset, length, scratch);
      ASSERT_TRUE(read.has_value());
      // Compared before the next read reuses the scratch vector. The min keeps substr from
      // throwing on an offset past the end; substr clips the length itself.
      EXPECT_EQ(text_of(*read), text.substr(std::min(offset, text.size()), length));
    }
  }
}

// Refusal is a null pointer with no message, even for a missing file.
TEST(RangeInput, CompressedAndSpecialInputsHaveNone) {
  ScratchDir dir;
  // The content is not gzip, so only the extension marks this file as compressed.
  write_file(dir.file("events.ndjson.gz"), "not really gzip");
  write_file(dir.file("plain.ndjson"), "{}\n");
  EXPECT_EQ(open_file_range_input(dir.file("events.ndjson.gz"), Compression::Unspecified, 64),
            nullptr);
  // The override alone is enough to refuse a file with a plain name.
  EXPECT_EQ(open_file_range_input(dir.file("plain.ndjson"), Compression::Zstd, 64), nullptr);
  EXPECT_EQ(open_file_range_input(dir.path().string(), Compression::Unspecified, 64), nullptr);
  EXPECT_EQ(open_file_range_input(dir.file("missing.ndjson"), Compression::Unspecified, 64),
            nullptr);
  EXPECT_EQ(bytes_range_input(SharedBytes::adopt(std::string("{}")), Compression::Gzip), nullptr);
}

TEST(RangeInput, AFileThatShrinksFailsCleanly) {
  ScratchDir dir;
  const std::string path = dir.file("shrinking.ndjson");
  write_file(path, sample_text(8192));
  auto input = open_file_range_input(path, Compression::Unspecified, 1024);
  ASSERT_TRUE(input);
  // Shortens the file after it was opened, when its size was 8192.
  ASSERT_EQ(truncate(path.c_str(), 100), 0);
  std::vector<std::uint8_t> scratch;
  // The range 50 to 1,050 fits the original size, but only 50 bytes of it remain. This must be an
  // error, not a clipped result.
  auto read = input->read(50, 1000, scratch);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "the file became shorter while it was read");
}

}  // namespace
}  // namespace jolvan
