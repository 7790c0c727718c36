/*
 * Turns compression names into enum values and back, and picks the decoder for a source. An
 * explicit override wins; without one, a file is judged by its path's ending and a stream is read
 * raw. The content itself is not looked at.
 */
#include "source/compression.h"

#include <fmt/format.h>

#include "text/quoted.h"

namespace jolvan {
namespace {

// Only `text` is folded, so the suffix must be given in lower case: "LOG.GZ" matches ".gz", but
// nothing matches ".GZ".
bool ends_with_ignoring_ascii_case(std::string_view text, std::string_view lower_suffix) {
  if (text.size() < lower_suffix.size()) return false;
  const std::string_view tail = text.substr(text.size() - lower_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_suffix[i]) return false;
  }
  return true;
}

}  // namespace

std::expected<Compression, std::string> parse_compression(std::string_view name) {
  if (name == "gzip" || name == "gz") return Compression::Gzip;
  if (name == "zstd" || name == "zst") return Compression::Zstd;
  if (name == "none" || name == "raw") return Compression::None;
  return std::unexpected(fmt::format(
      "compression must be \"gzip\", \"zstd\", or \"none\", got {}", quoted(name)));
}

std::string_view compression_name(Compression compression) {
  switch (compression) {
    case Compression::Gzip: return "gzip";
    case Compression::Zstd: return "zstd";
    case Compression::None: return "none";
    case Compression::Unspecified: break;
  }
  return {};
}

Decoding file_decoding(std::string_view path, Compression override_compression) {
  switch (override_compression) {
    case Compression::Gzip: return Decoding::Gzip;
    case Compression::Zstd: return Decoding::Zstd;
    // Returning here keeps an explicit None from reaching the ending check, so "a.gz" is then read
    // undecoded.
    case Compression::None: return Decoding::Raw;
    case Compression::Unspecified: break;
  }
  if (ends_with_ignoring_ascii_case(path, ".gz")) return Decoding::Gzip;
  // Both endings are tested because "a.zstd" does not end in ".zst".
  if (ends_with_ignoring_ascii_case(path, ".zst") || ends_with_ignoring_ascii_case(path, ".zstd")) {
    return Decoding::Zstd;
  }
  return Decoding::Raw;
}

Decoding stream_decoding(Compression override_compression) {
  switch (override_compression) {
    case Compression::Gzip: return Decoding::Gzip;
    case Compression::Zstd: return Decoding::Zstd;
    // None and Unspecified give the same result here, as there is no path to judge by.
    case Compression::None:
    case Compression::Unspecified: break;
  }
  return Decoding::Raw;
}

}  // namespace jolvan
