// Word-at-a-time byte tests: any_lane finds a byte wherever it stands in a text of any length,
// finds nothing in a text without it, and reads no byte outside the text.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "text/byte_lanes.h"

namespace jolvan {
namespace {

bool has_backslash(std::string_view text) {
  return any_lane(text, [](std::uint64_t word) { return lanes_equal(word, '\\'); });
}

bool has_high_byte(std::string_view text) {
  return any_lane(text, [](std::uint64_t word) { return word & kLaneHighBits; });
}

TEST(ByteLanes, FindsTheByteAtEveryPositionOfEveryLength) {
  for (std::size_t size = 0; size <= 40; ++size) {
    const std::string plain(size, 'a');
    EXPECT_FALSE(has_backslash(plain)) << size;
    EXPECT_FALSE(has_high_byte(plain)) << size;
    for (std::size_t at = 0; at < size; ++at) {
      std::string text = plain;
      text[at] = '\\';
      EXPECT_TRUE(has_backslash(text)) << size << " " << at;
      EXPECT_FALSE(has_high_byte(text)) << size << " " << at;
      text[at] = '\xc3';
      EXPECT_TRUE(has_high_byte(text)) << size << " " << at;
      EXPECT_FALSE(has_backslash(text)) << size << " " << at;
    }
  }
}

TEST(ByteLanes, LooksAlikeBytesDoNotPass) {
  // Every other byte value, filling every lane.
  for (int other = 0; other < 256; ++other) {
    if (other == '\\') continue;
    for (std::size_t size : {1u, 3u, 5u, 8u, 13u}) {
      const std::string text(size, static_cast<char>(other));
      EXPECT_FALSE(has_backslash(text)) << other << " " << size;
    }
  }
}

TEST(ByteLanes, ReadsNoByteOutsideTheText) {
  // The text starts where an unreadable page ends, or ends where one begins: a load before
  // or past it would fault.
  const long page = sysconf(_SC_PAGESIZE);
  void* pages = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  char* data = static_cast<char*>(pages) + page;
  ASSERT_EQ(mprotect(pages, page, PROT_NONE), 0);
  ASSERT_EQ(mprotect(data + page, page, PROT_NONE), 0);
  for (std::size_t size = 1; size <= 24; ++size) {
    for (char* text : {data, data + page - size}) {
      std::memset(text, 'a', size);
      EXPECT_FALSE(has_backslash({text, size})) << size;
      text[size - 1] = '\\';
      EXPECT_TRUE(has_backslash({text, size})) << size;
    }
  }
  munmap(pages, 3 * page);
}

}  // namespace
}  // namespace jolvan
