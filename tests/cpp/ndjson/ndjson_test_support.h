// Test support for the NDJSON tests: files in a fresh temporary directory, their content, and
// decompression through the zlib and zstd libraries' own decoders.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace jolvan::testing {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ndjson_test_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The content of a gzip file through zlib's gzip reader; nothing when it is not a whole stream.
inline std::optional<std::string> gunzip(const std::string& compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  std::string out;
  std::vector<char> chunk(65536);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  stream.avail_in = static_cast<uInt>(compressed.size());
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(chunk.data());
    stream.avail_out = static_cast<uInt>(chunk.size());
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(chunk.data(), chunk.size() - stream.avail_out);
    if (status == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (status != Z_STREAM_END || stream.avail_in != 0) return std::nullopt;
  return out;
}

// The content of a zstd stream; nothing when a frame is unfinished or damaged.
inline std::optional<std::string> unzstd(const std::string& compressed) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  std::string out;
  std::vector<char> chunk(ZSTD_DStreamOutSize());
  ZSTD_inBuffer in{compressed.data(), compressed.size(), 0};
  std::size_t remaining = 0;
  bool output_full = false;
  // Until every input byte is taken and the decoder holds nothing more to give.
  while (in.pos < in.size || output_full) {
    ZSTD_outBuffer out_buffer{chunk.data(), chunk.size(), 0};
    remaining = ZSTD_decompressStream(context, &out_buffer, &in);
    if (ZSTD_isError(remaining)) {
      ZSTD_freeDCtx(context);
      return std::nullopt;
    }
    out.append(chunk.data(), out_buffer.pos);
    output_full = out_buffer.pos == out_buffer.size;
  }
  ZSTD_freeDCtx(context);
  if (remaining != 0) return std::nullopt;
  return out;
}

}  // namespace jolvan::testing
