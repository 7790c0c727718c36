// Fuzzes the gzip and zstd decoding readers on damaged compressed streams: every outcome is
// decoded bytes, the end, or one of the documented decode errors (which then repeats), and the
// decoded bytes (up to an error) and the error (for zstd: that there is one) do not depend on
// how the compressed input is chunked, on the scan buffer size, or on whether the input can
// rewind (a rewindable gzip input is inflated with ISA-L first, a stream only with zlib).
// Memory stays bounded: at most kOutputCap decoded bytes are read.
// Input: a byte choosing the codec (bit 0), the second arm's input window (bits 1-3) and its
// buffer size (bits 4-6), then the compressed stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "source/compressed_input.h"
#include "source/compression.h"
#include "source/reader_factory.h"
#include "source/shared_bytes.h"

namespace jolvan::fuzz {
namespace {

constexpr std::size_t kOutputCap = std::size_t{1} << 20;

// Compressed bytes in windows of a fixed size, from an input that cannot go back (a pipe, a
// Python stream).
class StreamInput final : public CompressedInput {
 public:
  StreamInput(std::span<const std::uint8_t> data, std::size_t window)
      : data_(data), window_(window) {}

  std::expected<std::span<const std::uint8_t>, IoError> pull() override {
    const std::size_t length = std::min(window_, data_.size() - offset_);
    const auto chunk = data_.subspan(offset_, length);
    offset_ += length;
    return chunk;
  }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t window_;
  std::size_t offset_ = 0;
};

struct Decoded {
  std::string bytes;
  std::optional<IoError> error;
  bool capped = false;  // stopped at kOutputCap before the end
};

bool documented(Decoding codec, const IoError& error) {
  if (error.kind == IoError::Kind::OutOfMemory) return true;
  if (error.kind != IoError::Kind::Decode || error.message.empty()) return false;
  if (codec == Decoding::Zstd) return true;  // "incomplete frame" or the library's error name
  for (const std::string_view text :
       {"invalid gzip header", "corrupt deflate stream",
        "corrupt gzip stream does not have a matching checksum", "gzip header field too long"}) {
    if (error.message == text) return true;
  }
  return false;
}

Decoded decode(std::unique_ptr<CompressedInput> input, Decoding codec, std::size_t buffer_size) {
  Decoded decoded;
  auto reader = open_decoding_reader(std::move(input), codec, buffer_size);
  require(reader.has_value(), "a decoding reader opens over bytes");
  for (;;) {
    if (decoded.bytes.size() >= kOutputCap) {
      decoded.capped = true;
      return decoded;
    }
    auto buffer = (*reader)->next();
    if (!buffer) {
      decoded.error = buffer.error();
      require(documented(codec, *decoded.error), "only documented decode errors",
              decoded.error->message);
      auto again = (*reader)->next();
      require(!again && again.error() == *decoded.error, "decode errors are sticky");
      return decoded;
    }
    if (buffer->empty()) {
      require((*reader)->next().value_or(std::span<const std::uint8_t>{}).empty(),
              "the end repeats");
      return decoded;
    }
    require(buffer->size() <= buffer_size, "a buffer holds at most the buffer size");
    decoded.bytes.append(reinterpret_cast<const char*>(buffer->data()), buffer->size());
  }
}

void check(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return;
  const Decoding codec = (data[0] & 1) ? Decoding::Zstd : Decoding::Gzip;
  static constexpr std::size_t kWindows[] = {1, 2, 7, 64, 511, 4096, 32768, 1 << 20};
  static constexpr std::size_t kBuffers[] = {1, 3, 64, 100, 4096, 65536, 1 << 20, 1 << 20};
  const std::size_t window = kWindows[(data[0] >> 1) & 7];
  const std::size_t buffer_size = kBuffers[(data[0] >> 4) & 7];
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  SharedBytes bytes{stream, nullptr};
  const Decoded whole = decode(std::make_unique<BytesInput>(bytes, stream.size() + 1), codec,
                               65536);
  const Decoded chunked = decode(std::make_unique<StreamInput>(stream, window), codec,
                                 buffer_size);
  const std::size_t common = std::min(whole.bytes.size(), chunked.bytes.size());
  require(std::string_view(whole.bytes).substr(0, common) ==
              std::string_view(chunked.bytes).substr(0, common),
          "the decoded bytes do not depend on chunking");
  if (!whole.capped && !chunked.capped) {
    // How many bytes come out before an error may depend on the chunking: zstd checks a
    // frame's checksum after decoding it, and whether it flushed the frame's bytes before that
    // depends on how much input it had. The bytes themselves and the error may not.
    require(whole.error.has_value() || whole.bytes.size() == chunked.bytes.size(),
            "the decoded length does not depend on chunking",
            std::to_string(whole.bytes.size()) + " vs " + std::to_string(chunked.bytes.size()));
    // zstd's error name for one damage may depend on how much input and output room it had
    // (a block decoded in place reports "Data corruption detected", the same block decoded
    // through its window "Destination buffer is too small"); that both fail may not.
    const bool same_error = codec == Decoding::Zstd
                                ? whole.error.has_value() == chunked.error.has_value()
                                : whole.error == chunked.error;
    require(same_error, "the error does not depend on chunking",
            (whole.error ? whole.error->message : "(end)") + " vs " +
                (chunked.error ? chunked.error->message : "(end)"));
  }
}

}  // namespace
}  // namespace jolvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  jolvan::fuzz::check(data, size);
  return 0;
}
