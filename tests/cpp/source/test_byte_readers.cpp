// The readers that do not decode: plain files filled buffer by buffer with read(), and inline
// bytes lent in slices without copying.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "source/bytes_source.h"
#include "source/raw_file_reader.h"
#include "engine/run_mode.h"
#include "source/reader_sizes.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::drain;
using testing::full_buffers;
using testing::sample_text;
using testing::ScratchDir;

TEST(RawFileReader, FillsEveryBufferButTheLast) {
  struct Case {
    std::size_t file_size;
    std::size_t buffer_size;
  };
  const Case cases[] = {
      {0, 1000},
      {1, 1000},
      {999, 1000},
      {1000, 1000},
      {1001, 1000},
      {2005, 1000},
      {kBatchedBufferBytes, kBatchedBufferBytes},
      {kBatchedBufferBytes + 1, kBatchedBufferBytes},
      {kPipelinedBufferBytes + 1, kPipelinedBufferBytes},
  };
  ScratchDir dir;
  for (const Case& c : cases) {
    const std::string path = dir.file("data.json");
    const std::string content = sample_text(c.file_size);
    testing::write_file(path, content);
    auto file = open_read_only(path);
    ASSERT_TRUE(file.has_value());
    RawFileReader reader(std::move(*file), c.buffer_size);
    const auto drained = drain(reader);
    EXPECT_FALSE(drained.error.has_value());
    EXPECT_EQ(drained.bytes, content) << c.file_size;
    EXPECT_EQ(drained.buffer_sizes, full_buffers(c.file_size, c.buffer_size)) << c.file_size;
  }
}

// Plain files are read with read(), never mapped: a file cut short by another writer while it
// is scanned then just ends early (a mapped page past the new end would kill the process with
// SIGBUS), and a file replaced by a rename keeps being read from the file that was opened.
TEST(RawFileReader, FileTruncatedOrReplacedWhileReadEndsCleanly) {
  ScratchDir dir;
  const std::string path = dir.file("data.json");
  const std::string content = sample_text(3 * kBatchedBufferBytes);
  struct Case {
    const char* label;
    bool replace;
    std::size_t expected_size;
  };
  const Case cases[] = {
      {"truncated to a buffer and a half", false, kBatchedBufferBytes * 3 / 2},
      {"replaced by a short file", true, content.size()},
  };
  for (const Case& c : cases) {
    testing::write_file(path, content);
    auto file = open_read_only(path);
    ASSERT_TRUE(file.has_value());
    RawFileReader reader(std::move(*file), kBatchedBufferBytes);
    auto first = reader.next();
    ASSERT_TRUE(first.has_value());
    std::string delivered(reinterpret_cast<const char*>(first->data()), first->size());
    if (c.replace) {
      const std::string other = dir.file("other.json");
      testing::write_file(other, "{}");
      ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    } else {
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.expected_size)), 0);
    }
    const auto rest = drain(reader);
    EXPECT_FALSE(rest.error.has_value()) << c.label;
    delivered += rest.bytes;
    EXPECT_EQ(delivered.size(), c.expected_size) << c.label;
    EXPECT_TRUE(delivered == content.substr(0, c.expected_size)) << c.label;
  }
}

TEST(RawFileReader, ReadFailureShowsTheSystemText) {
  // A directory opens read-only but cannot be read.
  ScratchDir dir;
  auto file = open_read_only(dir.path().string());
  ASSERT_TRUE(file.has_value());
  RawFileReader reader(std::move(*file), kBatchedBufferBytes);
  const auto result = reader.next();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), (IoError{IoError::Kind::Os, "Is a directory (os error 21)"}));
}

TEST(RawFileReader, OpenFailureGivesTheErrorNumber) {
  const auto file = open_read_only("/nonexistent-dir-for-jolvan/x.json");
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error(), ENOENT);
}

TEST(BytesSource, LendsSlicesOfAtMostFourMebibytesWithoutCopying) {
  constexpr std::size_t kMiB = 1'048'576;
  struct Case {
    std::size_t size;
    std::vector<std::size_t> slices;
  };
  const Case cases[] = {
      {0, {}},
      {1, {1}},
      {4 * kMiB, {4 * kMiB}},
      {4 * kMiB + 1, {4 * kMiB, 1}},
      {10 * kMiB, {4 * kMiB, 4 * kMiB, 2 * kMiB}},
  };
  for (const Case& c : cases) {
    const SharedBytes bytes = SharedBytes::adopt(sample_text(c.size));
    BytesSource reader(bytes);
    std::size_t offset = 0;
    for (const std::size_t expected : c.slices) {
      const auto slice = reader.next();
      ASSERT_TRUE(slice.has_value());
      EXPECT_EQ(slice->size(), expected);
      // The view points into the caller's bytes: nothing was copied.
      EXPECT_EQ(slice->data(), bytes.bytes.data() + offset);
      offset += slice->size();
    }
    for (int again = 0; again < 2; ++again) {
      const auto end = reader.next();
      ASSERT_TRUE(end.has_value());
      EXPECT_TRUE(end->empty()) << c.size;
    }
  }
}

TEST(BytesSource, KeepsItsBytesAliveOnItsOwn) {
  BytesSource reader(SharedBytes::adopt(std::string("{\"a\": 1}")));
  const auto slice = reader.next();
  ASSERT_TRUE(slice.has_value());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(slice->data()), slice->size()),
            "{\"a\": 1}");
}

}  // namespace
}  // namespace jolvan
