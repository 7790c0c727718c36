// Test support for clients run over ranges cut while a compressed stream decodes: real gzip and
// zstd streams of a text (several gzip members, several zstd frames), truncated or corrupted at
// random places, and the two ways of reading one, as the binding reads compressed bytes: the
// serial reader, and the ranges a decoding thread cuts.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "source/decoded_ranges.h"
#include "source/reader_factory.h"
#include "source/shared_bytes.h"
#include "source/source_test_support.h"

namespace jolvan::testing {

// One compressed stream of a test, and what it is.
struct CompressedCase {
  std::string label;
  Compression codec = Compression::Gzip;
  SharedBytes bytes;
};

inline std::string compress_with(Compression codec, std::string_view text) {
  return codec == Compression::Gzip ? gzip_compress(text) : zstd_compress(text, 3, true);
}

// The text in one member or frame, in three of them (cut at random bytes), then truncated and
// corrupted copies of those: the stream ends early, or one byte is changed (both past the first
// header, which the decoder reads as it is opened).
inline std::vector<CompressedCase> compressed_cases(const std::string& text, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<CompressedCase> cases;
  for (const Compression codec : {Compression::Gzip, Compression::Zstd}) {
    const std::string name = codec == Compression::Gzip ? "gzip" : "zstd";
    const std::size_t first = random() % (text.size() + 1);
    const std::size_t second = first + random() % (text.size() - first + 1);
    const std::string whole = compress_with(codec, text);
    const std::string members = compress_with(codec, text.substr(0, first)) +
                                compress_with(codec, text.substr(first, second - first)) +
                                compress_with(codec, text.substr(second));
    for (const auto& [label, stream] : {std::pair{name, whole}, std::pair{name + " x3", members}}) {
      cases.push_back({label, codec, SharedBytes::adopt(stream)});
      for (int round = 0; round < 3; ++round) {
        const std::size_t cut = 20 + random() % (stream.size() - 20);
        cases.push_back({label + " cut at " + std::to_string(cut), codec,
                         SharedBytes::adopt(stream.substr(0, cut))});
        std::string damaged = stream;
        const std::size_t at = 20 + random() % (damaged.size() - 20);
        damaged[at] = static_cast<char>(damaged[at] ^ (1 + random() % 255));
        cases.push_back({label + " byte " + std::to_string(at) + " changed", codec,
                         SharedBytes::adopt(std::move(damaged))});
      }
    }
  }
  return cases;
}

// The serial reader of the stream, with buffers of `buffer_size` bytes.
inline std::unique_ptr<SourceReader> serial_reader(const CompressedCase& stream,
                                                   std::size_t buffer_size) {
  auto reader = open_bytes_reader(stream.bytes, stream.codec, buffer_size);
  EXPECT_TRUE(reader.has_value()) << stream.label;
  return reader ? std::move(*reader) : nullptr;
}

// Random cutting options: ranges from a few bytes to more than a serial buffer, searches
// that often find no line start, one to four buffers in the pool.
inline DecodedRangesOptions random_decoding(std::mt19937_64& random) {
  DecodedRangesOptions options;
  options.serial_buffer_size = 64 + random() % 500;
  options.range_bytes = 1 + random() % (2 * options.serial_buffer_size);
  options.search_bytes = 1 + random() % 400;
  options.buffer_count = 1 + random() % 4;
  return options;
}

// The stream decoded into ranges on a thread of its own.
inline std::unique_ptr<DecodedRanges> decoded_ranges(const CompressedCase& stream,
                                                     const DecodedRangesOptions& options) {
  auto decoder = open_bytes_decoder(stream.bytes, stream.codec);
  EXPECT_TRUE(decoder.has_value()) << stream.label;
  if (!decoder) return nullptr;
  return DecodedRanges::start(std::move(*decoder), options);
}

}  // namespace jolvan::testing
