// Test helpers for the readers: gzip and zstd data made with the libraries' own compressors,
// a scratch directory, files written and read whole, and draining a reader.
#pragma once

#include <stdlib.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "source/compressed_input.h"
#include "source/source_reader.h"

namespace jolvan::testing {

// Optional fields of a gzip member header.
struct GzipHeaderFields {
  std::optional<std::string> name = std::nullopt;
  std::optional<std::string> comment = std::nullopt;
  std::optional<std::string> extra = std::nullopt;
  bool header_crc = false;
};

inline std::string gzip_compress(std::string_view data, const GzipHeaderFields& fields = {},
                                 int level = 6) {
  z_stream stream{};
  // 15 window bits plus 16: a gzip wrapper around the deflate body.
  EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  gz_header header{};
  std::string name = fields.name.value_or("");
  std::string comment = fields.comment.value_or("");
  std::string extra = fields.extra.value_or("");
  if (fields.name) header.name = reinterpret_cast<Bytef*>(name.data());
  if (fields.comment) header.comment = reinterpret_cast<Bytef*>(comment.data());
  if (fields.extra) {
    header.extra = reinterpret_cast<Bytef*>(extra.data());
    header.extra_len = static_cast<uInt>(extra.size());
  }
  header.hcrc = fields.header_crc ? 1 : 0;
  header.os = 3;
  EXPECT_EQ(deflateSetHeader(&stream, &header), Z_OK);

  std::string out(deflateBound(&stream, data.size()) + name.size() + comment.size() +
                      extra.size() + 64,
                  '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

inline std::string zstd_compress(std::string_view data, int level = 3, bool checksum = false) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
  ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  std::string out(ZSTD_compressBound(data.size()), '\0');
  const std::size_t size = ZSTD_compress2(context, out.data(), out.size(), data.data(),
                                          data.size());
  EXPECT_FALSE(ZSTD_isError(size)) << ZSTD_getErrorName(size);
  ZSTD_freeCCtx(context);
  out.resize(size);
  return out;
}

// A fresh directory under the system's temporary directory, removed with its contents.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "jolvan-source-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string file(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string corpus_file(std::string_view name) {
  return std::string(JOLVAN_DATA_DIR) + "/corpus/" + std::string(name);
}

inline const std::vector<std::string>& corpus_names() {
  static const std::vector<std::string> names = {
      "amazon_cellphones.ndjson", "canada.json",  "citm_catalog.json",
      "github_events.json",       "numbers.json", "twitter.json",
  };
  return names;
}

// Everything a reader delivers up to its end or its first error.
struct Drained {
  std::string bytes;
  std::vector<std::size_t> buffer_sizes;
  std::optional<IoError> error;
};

inline Drained drain(SourceReader& reader) {
  Drained drained;
  // A bound on the calls, so that a reader that never ends fails the test instead of hanging.
  for (int call = 0; call < 1'000'000; ++call) {
    auto buffer = reader.next();
    if (!buffer) {
      drained.error = buffer.error();
      return drained;
    }
    if (buffer->empty()) {
      // The end is sticky.
      auto again = reader.next();
      EXPECT_TRUE(again.has_value() && again->empty());
      return drained;
    }
    drained.bytes.append(reinterpret_cast<const char*>(buffer->data()), buffer->size());
    drained.buffer_sizes.push_back(buffer->size());
  }
  ADD_FAILURE() << "reader did not end";
  return drained;
}

// The sizes a reader that fills buffers of `buffer_size` must deliver for `total` bytes.
inline std::vector<std::size_t> full_buffers(std::size_t total, std::size_t buffer_size) {
  std::vector<std::size_t> sizes(total / buffer_size, buffer_size);
  if (total % buffer_size != 0) sizes.push_back(total % buffer_size);
  return sizes;
}

// Deterministic NDJSON-like text of exactly `size` bytes: compressible, but not trivially.
inline std::string sample_text(std::size_t size, std::uint32_t seed = 1) {
  std::string text;
  text.reserve(size + 64);
  std::uint32_t state = seed;
  while (text.size() < size) {
    state = state * 1664525u + 1013904223u;
    text += "{\"id\":" + std::to_string(state % 100000) + ",\"tag\":\"t" +
            std::to_string(state >> 27) + "\"}\n";
  }
  text.resize(size);
  return text;
}

// Compressed input handed out in chunks of a fixed size from a string, counting its calls;
// stands in for inputs the core does not know (such as the binding's file-like objects).
class ChunkedInput final : public CompressedInput {
 public:
  ChunkedInput(std::string data, std::size_t chunk_size, int* close_calls = nullptr)
      : data_(std::move(data)), chunk_size_(chunk_size), close_calls_(close_calls) {}

  std::expected<std::span<const std::uint8_t>, IoError> pull() override {
    ++pulls_;
    const std::size_t length = std::min(chunk_size_, data_.size() - offset_);
    const auto* start = reinterpret_cast<const std::uint8_t*>(data_.data()) + offset_;
    offset_ += length;
    return std::span<const std::uint8_t>(start, length);
  }
  void close() override {
    if (close_calls_) ++*close_calls_;
  }
  int pulls() const { return pulls_; }

  // Like a regular file, the input can go back; a decoder may then re-read a damaged part.
  bool can_rewind() const override { return rewindable_; }
  bool rewind(std::uint64_t offset) override {
    if (!rewindable_ || offset > data_.size()) return false;
    offset_ = static_cast<std::size_t>(offset);
    return true;
  }
  // Makes the input behave like a pipe or a Python stream, which cannot go back.
  void forbid_rewind() { rewindable_ = false; }

 private:
  std::string data_;
  std::size_t chunk_size_;
  std::size_t offset_ = 0;
  bool rewindable_ = true;
  int pulls_ = 0;
  int* close_calls_;
};

inline SharedBytes shared(std::string_view text) { return SharedBytes::adopt(std::string(text)); }

}  // namespace jolvan::testing
