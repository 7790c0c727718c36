// The compression override a source may carry, its names, and how the decoder of a file is
// chosen from the override or, without one, from the file's extension.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace jolvan {

enum class Compression : std::uint8_t {
  Gzip = 0,
  Zstd = 1,
  None = 2,
  Unspecified = 255,
};

// "gzip"/"gz", "zstd"/"zst" and "none"/"raw", compared exactly; any other text gives the
// message naming the accepted values and the given text in quoted form.
std::expected<Compression, std::string> parse_compression(std::string_view name);

// "gzip", "zstd" or "none"; empty for Unspecified.
std::string_view compression_name(Compression compression);

enum class Decoding : std::uint8_t { Raw, Gzip, Zstd };

// The override when one is set; otherwise by the path's ending, ignoring ASCII letter case:
// ".gz" is gzip, ".zst" and ".zstd" are zstd, anything else is read raw.
Decoding file_decoding(std::string_view path, Compression override_compression);

// Inline bytes and Python readers are decoded only when the override asks for it.
Decoding stream_decoding(Compression override_compression);

}  // namespace jolvan
