/*
 * Builds the chain that turns a path, in-memory bytes or a caller's compressed input into a
 * SourceReader. Raw files are mapped or read directly and raw bytes are lent; gzip and zstd data
 * passes from a CompressedInput through a StreamDecoder to the reader that drives it. Each stage
 * is moved into the next, so the returned object owns the stages below it. Failures found while
 * opening come back as OpenError, whereas those met later surface from the reader's next().
 */
#include "source/reader_factory.h"

#include <fmt/format.h>

#include <limits>
#include <utility>

#include "text/quoted.h"
#include "source/bytes_source.h"
#include "source/decoding_reader.h"
#include "source/gzip_decoder.h"
#include "source/mapped_file.h"
#include "source/mapped_file_reader.h"
#include "source/os_error.h"
#include "source/raw_file_reader.h"
#include "source/reader_sizes.h"
#include "source/threaded_decoder.h"
#include "source/zstd_decoder.h"

namespace jolvan {
namespace {

// The decoder of a compressed file or byte string, with its first gzip header already read.
// The error is the zstd library's text when no context can be made.
std::expected<std::unique_ptr<StreamDecoder>, std::string> make_primed_decoder(
    std::unique_ptr<CompressedInput> input, Decoding decoding) {
  // Only the zstd branch can fail here, which is why open_bytes_decoder() can word its error as a
  // zstd one; the gzip branch yields a decoder in every case.
  if (decoding == Decoding::Gzip) {
    auto gzip = std::make_unique<GzipDecoder>(std::move(input));
    gzip->read_first_header();
    return gzip;
  }
  auto zstd = ZstdDecoder::create(std::move(input));
  if (!zstd) return std::unexpected(std::move(zstd.error()));
  return std::move(*zstd);
}

// Hands the input's chunks to the scan unchanged.
class PassThroughReader final : public SourceReader {
 public:
  // The views returned by pull() are passed on uncopied, so chunk sizes are the input's own and no
  // scan buffer size applies.
  explicit PassThroughReader(std::unique_ptr<CompressedInput> input) : input_(std::move(input)) {}
  std::expected<std::span<const std::uint8_t>, IoError> next() override { return input_->pull(); }
  void close() override { input_->close(); }

 private:
  std::unique_ptr<CompressedInput> input_;
};

}  // namespace

namespace {

// The decoder of an open compressed file.
OpenedDecoder file_decoder(const std::string& path, UniqueFd file, Decoding decoding) {
  const std::size_t chunk_size = decoding == Decoding::Gzip
                                     ? kGzipFileInputSize
                                     : ZstdDecoder::recommended_input_size();
  auto decoder =
      make_primed_decoder(std::make_unique<FileInput>(std::move(file), chunk_size), decoding);
  if (!decoder) {
    return std::unexpected(
        OpenError{fmt::format("cannot open {}: {}", quoted(path), decoder.error())});
  }
  return std::move(*decoder);
}

OpenError cannot_open(const std::string& path, int error_number) {
  return OpenError{fmt::format("cannot open {}: {}", quoted(path), os_error_text(error_number))};
}

}  // namespace

// The decoding is checked before the file is opened, so a raw path gets the "not a compressed
// file" error even when it does not exist.
OpenedDecoder open_file_decoder(const std::string& path, Compression override_compression) {
  const Decoding decoding = file_decoding(path, override_compression);
  if (decoding == Decoding::Raw) return std::unexpected(OpenError{"not a compressed file"});
  auto file = open_read_only(path);
  if (!file) return std::unexpected(cannot_open(path, file.error()));
  return file_decoder(path, std::move(*file), decoding);
}

OpenedDecoder open_bytes_decoder(SharedBytes bytes, Compression override_compression) {
  const Decoding decoding = stream_decoding(override_compression);
  if (decoding == Decoding::Raw) return std::unexpected(OpenError{"not compressed bytes"});
  // Zstd takes all the bytes at once; gzip goes through a 32 KiB window.
  const std::size_t window = decoding == Decoding::Gzip ? kGzipBytesInputSize
                                                        : std::numeric_limits<std::size_t>::max();
  auto decoder =
      make_primed_decoder(std::make_unique<BytesInput>(std::move(bytes), window), decoding);
  if (!decoder) return std::unexpected(OpenError{fmt::format("zstd decoder: {}", decoder.error())});
  return std::move(*decoder);
}

OpenedReader open_file_reader(const std::string& path, Compression override_compression,
                              bool threaded_decoding, std::size_t buffer_size) {
  auto file = open_read_only(path);
  if (!file) return std::unexpected(cannot_open(path, file.error()));
  const Decoding decoding = file_decoding(path, override_compression);
  if (decoding == Decoding::Raw) {
    // map() gets the file without a move, so the descriptor is still held here for RawFileReader
    // when mapping yields nothing.
    if (auto mapped = MappedFile::map(*file, MappedFile::Access::Sequential)) {
      return std::make_unique<MappedFileReader>(std::move(*mapped), buffer_size);
    }
    // Not mapped (not a regular file, empty, or see source/mapped_file.h): read with read().
    return std::make_unique<RawFileReader>(std::move(*file), buffer_size);
  }
  auto decoder = file_decoder(path, std::move(*file), decoding);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  // buffer_size is not used on this path: the threaded decoder lends from its own pool, so a run
  // asking for 1 MiB buffers can still receive up to 4 MiB at a time.
  if (threaded_decoding) return std::make_unique<ThreadedDecoder>(std::move(*decoder));
  return std::make_unique<DecodingReader>(std::move(*decoder), buffer_size);
}

OpenedReader open_bytes_reader(SharedBytes bytes, Compression override_compression,
                               std::size_t buffer_size) {
  // Raw has to be handled before open_bytes_decoder(), which answers it with an error.
  if (stream_decoding(override_compression) == Decoding::Raw) {
    return std::make_unique<BytesSource>(std::move(bytes));
  }
  auto decoder = open_bytes_decoder(std::move(bytes), override_compression);
  if (!decoder) return std::unexpected(std::move(decoder.error()));
  return std::make_unique<DecodingReader>(std::move(*decoder), buffer_size);
}

OpenedReader open_decoding_reader(std::unique_ptr<CompressedInput> input, Decoding decoding,
                                  std::size_t buffer_size) {
  if (decoding == Decoding::Raw) return std::make_unique<PassThroughReader>(std::move(input));
  // make_primed_decoder() is bypassed because it would read the gzip header now; leaving that to
  // the first next() means that opening a gzip reader does not wait on the caller's input for its
  // header.
  if (decoding == Decoding::Gzip) {
    return std::make_unique<DecodingReader>(std::make_unique<GzipDecoder>(std::move(input)),
                                            buffer_size);
  }
  // The input was taken by value, so on failure the caller does not get it back.
  auto zstd = ZstdDecoder::create(std::move(input));
  if (!zstd) return std::unexpected(OpenError{fmt::format("zstd decoder: {}", zstd.error())});
  return std::make_unique<DecodingReader>(std::move(*zstd), buffer_size);
}

}  // namespace jolvan
