/*
 * Opens an output file and turns the bytes written to it into plain, gzip or zstd content, chosen
 * from the end of its path. create_output hands back one sink, which owns the file descriptor and,
 * for gzip and zstd, the encoder state. Bytes pass through write into a buffer or encoder and
 * reach the file through write_all. A sink is ended once, by finish, which reports errors, or by
 * abandon, which drops them; both close the file, so no write may follow.
 */
#include "ndjson/output_sink.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "source/os_error.h"
#include "source/unique_fd.h"
#include "text/quoted.h"

namespace jolvan {
namespace {

constexpr std::size_t kPlainBufferSize = 8192;
constexpr std::size_t kEncodedBufferSize = 32768;
constexpr int kGzipLevel = 6;
constexpr int kZstdLevel = 3;

std::unexpected<std::string> os_failure(int error_number) {
  return std::unexpected(os_error_text(error_number));
}

// The whole of `bytes`, retrying interrupted and partial writes.
std::expected<void, std::string> write_all(int fd, const char* bytes, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    // A partial write moves the window: if 60 of 100 bytes were taken, the next round offers the
    // other 40.
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

// Closes the file, reporting what close() reports (a delayed write error, for instance).
std::expected<void, std::string> close_file(UniqueFd& file) {
  // Releasing first leaves UniqueFd nothing to close a second time. EINTR is not reported because
  // Linux has already freed the descriptor by then, and a retry could close one that another
  // thread just opened.
  const int fd = file.release();
  if (fd >= 0 && ::close(fd) < 0 && errno != EINTR) return os_failure(errno);
  return {};
}

class PlainSink final : public OutputSink {
 public:
  explicit PlainSink(UniqueFd file) : file_(std::move(file)) { buffer_.reserve(kPlainBufferSize); }

  std::expected<void, std::string> write(std::string_view bytes) override {
    // Older bytes must leave before newer ones. With 8000 bytes held and 300 arriving, 8300
    // exceeds 8192, so the 8000 are flushed and the 300 buffered. A write of 8192 or more finds
    // the buffer empty by the next check, so going straight to the file keeps the order.
    if (buffer_.size() + bytes.size() > kPlainBufferSize) {
      if (auto flushed = flush(); !flushed) return flushed;
    }
    // What the buffer could not hold goes straight to the file.
    if (bytes.size() >= kPlainBufferSize) {
      return write_all(file_.get(), bytes.data(), bytes.size());
    }
    buffer_.append(bytes);
    return {};
  }

  std::expected<void, std::string> finish() override {
    if (auto flushed = flush(); !flushed) return flushed;
    return close_file(file_);
  }

  void abandon() override {
    (void)flush();
    (void)close_file(file_);
  }

 private:
  std::expected<void, std::string> flush() {
    auto written = write_all(file_.get(), buffer_.data(), buffer_.size());
    // Cleared after a failure too, so a later abandon does not write the same bytes again.
    buffer_.clear();
    return written;
  }

  UniqueFd file_;
  std::string buffer_;
};

class GzipSink final : public OutputSink {
 public:
  explicit GzipSink(UniqueFd file) : file_(std::move(file)), out_(kEncodedBufferSize) {
    // 15 + 16: the largest window, with a gzip header and trailer around the deflate stream.
    ready_ =
        deflateInit2(&stream_, kGzipLevel, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  // deflateEnd may only run on a stream that deflateInit2 set up.
  ~GzipSink() override {
    if (ready_) deflateEnd(&stream_);
  }

  std::expected<void, std::string> write(std::string_view bytes) override {
    // zlib declares its input pointer without const, but deflate only reads through it.
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream_.avail_in = static_cast<uInt>(bytes.size());
    // Ends once the input is consumed, not once it is in the file: deflate may hold bytes back
    // until end_stream.
    while (stream_.avail_in > 0) {
      if (auto pumped = pump(Z_NO_FLUSH); !pumped) return pumped;
    }
    return {};
  }

  std::expected<void, std::string> finish() override {
    if (auto ended = end_stream(); !ended) return ended;
    return close_file(file_);
  }

  void abandon() override {
    (void)end_stream();
    (void)close_file(file_);
  }

 private:
  // One deflate call into the output buffer, whose content is then written out. Returns the
  // deflate result through `status`.
  std::expected<void, std::string> pump(int flush, int* status = nullptr) {
    // A failed set-up in the constructor surfaces here, at the first write, or at finish when
    // nothing was written.
    if (!ready_) return std::unexpected(std::string("gzip encoder could not be set up"));
    stream_.next_out = out_.data();
    stream_.avail_out = static_cast<uInt>(out_.size());
    const int result = deflate(&stream_, flush);
    if (result == Z_STREAM_ERROR) {
      return std::unexpected(fmt::format("gzip encoder: {}", zError(result)));
    }
    if (status != nullptr) *status = result;
    // Only the filled part goes out: with 32000 of the 32768 bytes still free, 768 are written.
    const std::size_t produced = out_.size() - stream_.avail_out;
    return write_all(file_.get(), reinterpret_cast<const char*>(out_.data()), produced);
  }

  std::expected<void, std::string> end_stream() {
    // The last write's bytes belong to its caller and may be gone, so the stream lets go of them.
    stream_.next_in = nullptr;
    stream_.avail_in = 0;
    int status = Z_OK;
    // The tail and the gzip trailer may need more than one output buffer, so Z_FINISH repeats
    // until deflate reports the stream's end.
    while (status != Z_STREAM_END) {
      if (auto pumped = pump(Z_FINISH, &status); !pumped) return pumped;
    }
    return {};
  }

  UniqueFd file_;
  z_stream stream_{};
  std::vector<Bytef> out_;
  bool ready_ = false;
};

class ZstdSink final : public OutputSink {
 public:
  // Takes ownership of `context`, which the destructor frees.
  ZstdSink(UniqueFd file, ZSTD_CCtx* context)
      : file_(std::move(file)), context_(context), out_(kEncodedBufferSize) {}
  ~ZstdSink() override { ZSTD_freeCCtx(context_); }

  std::expected<void, std::string> write(std::string_view bytes) override {
    ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
    // The encoder advances in.pos as it consumes input; compressed bytes it still holds come out
    // in later calls or in finish.
    while (in.pos < in.size) {
      if (auto pumped = pump(in, ZSTD_e_continue); !pumped) return std::unexpected(pumped.error());
    }
    return {};
  }

  std::expected<void, std::string> finish() override {
    ZSTD_inBuffer in{nullptr, 0, 0};
    for (;;) {
      auto remaining = pump(in, ZSTD_e_end);
      if (!remaining) return std::unexpected(remaining.error());
      // Zero means the frame is complete and fully flushed; anything else calls for another round
      // with an emptied output buffer.
      if (*remaining == 0) break;
    }
    return close_file(file_);
  }

  // The frame stays unfinished; what was already written out stays in the file.
  void abandon() override { (void)close_file(file_); }

 private:
  // One compression call into the output buffer, whose content is then written out. Returns
  // what the library still has to flush.
  std::expected<std::size_t, std::string> pump(ZSTD_inBuffer& in, ZSTD_EndDirective directive) {
    ZSTD_outBuffer out{out_.data(), out_.size(), 0};
    const std::size_t remaining = ZSTD_compressStream2(context_, &out, &in, directive);
    if (ZSTD_isError(remaining)) {
      return std::unexpected(fmt::format("zstd encoder: {}", ZSTD_getErrorName(remaining)));
    }
    if (auto written = write_all(file_.get(), out_.data(), out.pos); !written) {
      return std::unexpected(written.error());
    }
    return remaining;
  }

  UniqueFd file_;
  ZSTD_CCtx* context_;
  std::vector<char> out_;
};

std::string lowercase_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lowered;
}

std::expected<UniqueFd, int> open_for_writing(const std::string& path) {
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  int fd;
  do {
    // An existing file loses its content here, before any line is made. The umask narrows mode
    // 0666.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

}  // namespace

// Only the ending counts, in either case: "ROWS.GZ" is gzip, while "rows.gz.txt" is plain.
OutputCompression output_compression_of(std::string_view path) {
  const std::string lowered = lowercase_ascii(path);
  if (lowered.ends_with(".gz")) return OutputCompression::Gzip;
  if (lowered.ends_with(".zst") || lowered.ends_with(".zstd")) return OutputCompression::Zstd;
  return OutputCompression::Plain;
}

std::expected<std::unique_ptr<OutputSink>, std::string> create_output(const std::string& path) {
  // The file is opened before the encoder is set up, so a zstd set-up error leaves an empty file
  // behind.
  auto file = open_for_writing(path);
  if (!file) {
    return std::unexpected(
        fmt::format("cannot create {}: {}", quoted(path), os_error_text(file.error())));
  }
  switch (output_compression_of(path)) {
    case OutputCompression::Plain:
      return std::make_unique<PlainSink>(std::move(*file));
    case OutputCompression::Gzip:
      return std::make_unique<GzipSink>(std::move(*file));
    case OutputCompression::Zstd: {
      ZSTD_CCtx* context = ZSTD_createCCtx();
      if (context == nullptr) {
        return std::unexpected(std::string("zstd encoder: Allocation error : not enough memory"));
      }
      const std::size_t set = ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, kZstdLevel);
      if (ZSTD_isError(set)) {
        // No sink owns the context yet, so this path frees it by hand.
        ZSTD_freeCCtx(context);
        return std::unexpected(std::string("zstd encoder: ") + ZSTD_getErrorName(set));
      }
      return std::make_unique<ZstdSink>(std::move(*file), context);
    }
  }
  return std::unexpected(std::string("unknown output kind"));
}

}  // namespace jolvan
