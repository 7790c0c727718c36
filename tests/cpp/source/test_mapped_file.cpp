// Plain files read through their mapping: whole files at every buffer size, the files that keep
// read(), files cut before a window is lent (compared with the read() reader), files cut after
// a window was read in (the scan reads zeros and the reader reports the cut), and files
// replaced by a rename while they are read.
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "source/mapped_file.h"
#include "source/mapped_file_reader.h"
#include "source/range_input.h"
#include "source/raw_file_reader.h"
#include "source/reader_factory.h"
#include "source_test_support.h"

namespace jolvan {
namespace {

using testing::drain;
using testing::Drained;
using testing::full_buffers;
using testing::sample_text;
using testing::ScratchDir;
using testing::write_file;

constexpr std::size_t kBatched = 1'048'576;
constexpr std::size_t kPipelined = 4'194'304;
const std::string kShorter = "the file became shorter while it was read";

std::unique_ptr<SourceReader> open_reader(const std::string& path, std::size_t buffer_size) {
  auto reader = open_file_reader(path, Compression::Unspecified, false, buffer_size);
  EXPECT_TRUE(reader.has_value());
  return reader ? std::move(*reader) : nullptr;
}

std::unique_ptr<SourceReader> open_read_reader(const std::string& path, std::size_t buffer_size) {
  auto file = open_read_only(path);
  EXPECT_TRUE(file.has_value());
  return std::make_unique<RawFileReader>(std::move(*file), buffer_size);
}

bool is_mapped(const SourceReader& reader) {
  return dynamic_cast<const MappedFileReader*>(&reader) != nullptr;
}

std::string view_text(std::span<const std::uint8_t> bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Reads every byte of `view`, as a scan would; returns how many of them are zeros.
std::size_t touch(std::span<const std::uint8_t> view) {
  std::size_t zeros = 0;
  for (const std::uint8_t byte : view) zeros += byte == 0 ? 1 : 0;
  return zeros;
}

TEST(MappedFileReader, AFileReadWholeIsItsBytesInFullBuffersAtEverySize) {
  ScratchDir dir;
  const std::string text = sample_text(3 * kBatched + 12'345);
  const std::string path = dir.file("events.ndjson");
  write_file(path, text);
  for (const std::size_t size : {kBatched, kPipelined, std::size_t{1}, std::size_t{4095},
                                 std::size_t{4096}, std::size_t{65'537}}) {
    SCOPED_TRACE(size);
    if (size == 1) {
      // A byte at a time over a small file: every boundary case of the windows at once.
      const std::string small = text.substr(0, 9000);
      write_file(dir.file("small.ndjson"), small);
      auto reader = open_reader(dir.file("small.ndjson"), 1);
      ASSERT_TRUE(reader && is_mapped(*reader));
      const Drained drained = drain(*reader);
      EXPECT_EQ(drained.bytes, small);
      EXPECT_EQ(drained.buffer_sizes, full_buffers(small.size(), 1));
      continue;
    }
    auto reader = open_reader(path, size);
    ASSERT_TRUE(reader && is_mapped(*reader));
    const Drained drained = drain(*reader);
    EXPECT_FALSE(drained.error.has_value());
    EXPECT_EQ(drained.bytes, text);
    EXPECT_EQ(drained.buffer_sizes, full_buffers(text.size(), size));
    EXPECT_TRUE(reader->exhausted());
    EXPECT_FALSE(reader->lost_lent_bytes().has_value());
  }
}

TEST(MappedFileReader, FilesThatCannotBeMappedAreReadWithRead) {
  ScratchDir dir;
  write_file(dir.file("empty.ndjson"), "");
  auto empty = open_reader(dir.file("empty.ndjson"), kBatched);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(is_mapped(*empty));
  EXPECT_EQ(drain(*empty).bytes, "");

  auto device = open_reader("/dev/null", kBatched);
  ASSERT_TRUE(device);
  EXPECT_FALSE(is_mapped(*device));
  EXPECT_EQ(drain(*device).bytes, "");

  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  ASSERT_EQ(write(pipe_ends[1], "{}\n", 3), 3);
  close(pipe_ends[1]);
  const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_ends[0]);
  auto piped = open_reader(pipe_path, kBatched);
  close(pipe_ends[0]);
  ASSERT_TRUE(piped);
  EXPECT_FALSE(is_mapped(*piped));
  EXPECT_EQ(drain(*piped).bytes, "{}\n");
}

// Cut points around the windows of 64 KiB buffers over a file of 300,000 bytes: the reader has
// lent the first window when the file is cut.
TEST(MappedFileReader, AFileCutBeforeAWindowIsLentEndsAsUnderRead) {
  ScratchDir dir;
  const std::size_t buffer = 65'536;
  const std::string text = sample_text(300'000);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1000}, buffer, buffer + 1,
                                std::size_t{2 * buffer - 1}, std::size_t{100'000},
                                std::size_t{4096 * 30}, std::size_t{299'999}}) {
    SCOPED_TRACE(cut);
    const std::string path = dir.file("cut.ndjson");
    write_file(path, text);
    auto mapped = open_reader(path, buffer);
    auto read = open_read_reader(path, buffer);
    ASSERT_TRUE(mapped && is_mapped(*mapped) && read);
    for (SourceReader* reader : {mapped.get(), read.get()}) {
      auto first = reader->next();
      ASSERT_TRUE(first.has_value());
      EXPECT_EQ(view_text(*first), text.substr(0, buffer));
    }
    // The scan of the first window is over before the cut.
    EXPECT_FALSE(mapped->lost_lent_bytes().has_value());
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    const Drained from_map = drain(*mapped);
    const Drained from_read = drain(*read);
    EXPECT_EQ(from_map.bytes, from_read.bytes);
    EXPECT_EQ(from_map.buffer_sizes, from_read.buffer_sizes);
    EXPECT_EQ(from_map.error, from_read.error);
    EXPECT_EQ(mapped->exhausted(), read->exhausted());
    EXPECT_EQ(from_map.bytes, text.substr(buffer, cut > buffer ? cut - buffer : 0));
  }
}

// The race the read-in cannot rule out: the file is cut after a window was read in and lent,
// before the scan reads it. The pages past the new end read as zeros instead of faulting, and
// the reader reports the cut for that window and from then on.
TEST(MappedFileReader, AFileCutAfterAWindowWasReadInReadsZerosAndFailsCleanly) {
  ScratchDir dir;
  const std::size_t buffer = 65'536;
  const std::string text = sample_text(5 * buffer);
  // Inside the second window: mid-page (the page's tail reads zeros without a fault, its
  // followers fault), on a page boundary, and in the window's last page.
  for (const std::size_t cut : {buffer + 5000, buffer + 8192, 2 * buffer - 100}) {
    SCOPED_TRACE(cut);
    const std::string path = dir.file("raced.ndjson");
    write_file(path, text);
    auto reader = open_reader(path, buffer);
    ASSERT_TRUE(reader && is_mapped(*reader));
    ASSERT_TRUE(reader->next().has_value());
    EXPECT_FALSE(reader->lost_lent_bytes().has_value());
    auto window = reader->next();
    ASSERT_TRUE(window.has_value());
    ASSERT_EQ(window->size(), buffer);
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    EXPECT_EQ(touch(*window), 2 * buffer - cut);
    EXPECT_EQ(view_text(window->first(cut - buffer)), text.substr(buffer, cut - buffer));
    const std::optional<IoError> lost = reader->lost_lent_bytes();
    ASSERT_TRUE(lost.has_value());
    EXPECT_EQ(*lost, (IoError{IoError::Kind::Os, kShorter}));
    const Drained rest = drain(*reader);
    EXPECT_EQ(rest.bytes, "");
    EXPECT_EQ(rest.error, lost);
    EXPECT_FALSE(reader->exhausted());
  }
}

TEST(MappedFileReader, AFileReplacedByARenameKeepsItsOldBytes) {
  ScratchDir dir;
  const std::string text = sample_text(200'000, 3);
  const std::string path = dir.file("replaced.ndjson");
  write_file(path, text);
  auto reader = open_reader(path, 65'536);
  auto ranges = open_file_range_input(path, Compression::Unspecified, 65'536);
  ASSERT_TRUE(reader && is_mapped(*reader) && ranges);
  auto first = reader->next();
  ASSERT_TRUE(first.has_value());
  write_file(dir.file("new.ndjson"), sample_text(1000, 9));
  ASSERT_EQ(rename(dir.file("new.ndjson").c_str(), path.c_str()), 0);
  const Drained rest = drain(*reader);
  EXPECT_FALSE(rest.error.has_value());
  EXPECT_EQ(view_text(*first) + rest.bytes, text);
  std::vector<std::uint8_t> scratch;
  auto whole = ranges->read(0, text.size(), scratch);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(view_text(*whole), text);
  EXPECT_FALSE(ranges->lost_bytes(*whole).has_value());
}

TEST(MappedFileReader, BytesTheFileGrewByAreReadToo) {
  ScratchDir dir;
  const std::string text = sample_text(100'000);
  const std::string more = sample_text(70'000, 5);
  const std::string path = dir.file("growing.ndjson");
  write_file(path, text);
  auto reader = open_reader(path, 65'536);
  ASSERT_TRUE(reader && is_mapped(*reader));
  auto first = reader->next();
  ASSERT_TRUE(first.has_value());
  std::string seen = view_text(*first);
  {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << more;
  }
  const Drained rest = drain(*reader);
  EXPECT_FALSE(rest.error.has_value());
  EXPECT_EQ(seen + rest.bytes, text + more);
  EXPECT_TRUE(reader->exhausted());
}

TEST(MappedRangeInput, ViewsLieInTheMappingAndEqualTheFile) {
  ScratchDir dir;
  const std::string text = sample_text(3 * kBatched + 777);
  const std::string path = dir.file("ranges.ndjson");
  write_file(path, text);
  auto input = open_file_range_input(path, Compression::Unspecified, kBatched);
  ASSERT_TRUE(input);
  std::vector<std::uint8_t> scratch;
  std::string whole;
  const std::uint8_t* previous_end = nullptr;
  for (std::uint64_t at = 0; at < input->size(); at += kBatched) {
    auto view = input->read(at, kBatched, scratch);
    ASSERT_TRUE(view.has_value());
    // One mapping: each piece follows the last in memory, and nothing was copied.
    if (previous_end != nullptr) {
      EXPECT_EQ(view->data(), previous_end);
    }
    previous_end = view->data() + view->size();
    whole += view_text(*view);
  }
  EXPECT_TRUE(scratch.empty());
  EXPECT_EQ(whole, text);
  // Done with the bytes: they leave the process's pages, but a view of them still reads them.
  auto view = input->read(0, input->size(), scratch);
  ASSERT_TRUE(view.has_value());
  input->done_with(0, input->size());
  EXPECT_EQ(view_text(*view), text);
}

TEST(MappedRangeInput, AFileCutBeforeOrWhileAViewIsScannedFailsLikePread) {
  ScratchDir dir;
  const std::string text = sample_text(8 * 4096);
  const std::string path = dir.file("ranges.ndjson");
  write_file(path, text);
  auto input = open_file_range_input(path, Compression::Unspecified, 8192);
  ASSERT_TRUE(input);
  std::vector<std::uint8_t> scratch;
  auto early = input->read(0, 8192, scratch);
  auto raced = input->read(16'384, 8192, scratch);
  ASSERT_TRUE(early && raced);
  ASSERT_EQ(truncate(path.c_str(), 16'384 + 100), 0);
  // The view read in before the cut loses every byte past the new end to zeros.
  EXPECT_EQ(touch(*raced), 8192u - 100);
  EXPECT_EQ(input->lost_bytes(*raced), file_became_shorter());
  EXPECT_FALSE(input->lost_bytes(*early).has_value());
  // A view asked for after the cut fails as pread does.
  auto later = input->read(20'000, 100, scratch);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message, kShorter);
  auto kept = input->read(4096, 4096, scratch);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(view_text(*kept), text.substr(4096, 4096));
}

TEST(MappedFile, AProcessThatLimitsItsAddressSpaceReadsWithRead) {
  ScratchDir dir;
  const std::string path = dir.file("plain.ndjson");
  write_file(path, "{\"a\": 1}\n");
  const pid_t child = fork();
  if (child == 0) {
    struct rlimit limit {};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = RLIM_INFINITY - 1;  // limited, if not by much
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(2);
    auto reader = open_file_reader(path, Compression::Unspecified, false, kBatched);
    _exit(reader && !is_mapped(**reader) && drain(**reader).bytes == "{\"a\": 1}\n" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(MappedFile, WhenEveryGuardSlotIsTakenFilesAreReadWithRead) {
  ScratchDir dir;
  const std::string path = dir.file("plain.ndjson");
  write_file(path, "{\"a\": 1}\n");
  static const char region[64] = {};
  std::vector<SigbusGuard> taken;
  while (auto guard = SigbusGuard::claim(region, sizeof region)) taken.push_back(std::move(*guard));
  EXPECT_LE(taken.size(), static_cast<std::size_t>(kSigbusGuardSlots));
  auto reader = open_reader(path, kBatched);
  ASSERT_TRUE(reader);
  EXPECT_FALSE(is_mapped(*reader));
  EXPECT_EQ(drain(*reader).bytes, "{\"a\": 1}\n");
  taken.clear();
  auto mapped = open_reader(path, kBatched);
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(is_mapped(*mapped));
}

}  // namespace
}  // namespace jolvan
