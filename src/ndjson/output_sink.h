// Where written NDJSON goes: a file created for writing, through a plain 8 KiB buffered writer,
// a gzip stream (level 6) or a zstd stream (level 3), chosen by the file name's ending.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace jolvan {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Writes `bytes` to the stream. The error is the I/O or encoder error text.
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  // Flushes everything, ends a compressed stream and closes the file.
  virtual std::expected<void, std::string> finish() = 0;
  // After a failure elsewhere: keeps what the stream can keep cheaply (a plain writer flushes
  // its buffer, a gzip stream is ended with its trailer, a zstd frame is left unfinished), then
  // closes the file. Errors are ignored.
  virtual void abandon() = 0;
};

enum class OutputCompression : std::uint8_t { Plain, Gzip, Zstd };

// By the path's ending, in any letter case: ".gz" gzip, ".zst" or ".zstd" zstd, else plain.
OutputCompression output_compression_of(std::string_view path);

// Creates (or truncates) `path` with permission bits 0o666 before the process's mask, and sets
// up the stream its name asks for. The error is the full message: "cannot create {path}: {os
// error}" or "zstd encoder: {library error}".
std::expected<std::unique_ptr<OutputSink>, std::string> create_output(const std::string& path);

}  // namespace jolvan
