// A gzip or zstd source cut into ranges as it is decoded, so that its decoded bytes can be
// scanned in parallel: one thread decodes the stream in order into buffers of about a range
// each, ends each range just before a line that opens a value (`{` or `[`) and carries the
// bytes past that cut into the next buffer. The buffers come from a small pool and go back to
// it as ranges are released, so memory stays bounded by a few ranges whatever the input size.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "source/range_source.h"
#include "source/stream_decoder.h"

namespace jolvan {

struct DecodedRangesOptions {
  std::uint64_t range_bytes = 8 * 1024 * 1024;  // the nominal size of a range
  std::size_t search_bytes = 64 * 1024;         // how far past it a line start is looked for
  std::size_t buffer_count = 4;                 // ranges decoded and not yet released, at most
  std::size_t serial_buffer_size = 1024 * 1024; // the serial reader's buffer size
};

// Where the cut after `nominal` bytes of `content` goes: just after the first newline at or
// past `nominal - 1` that is directly followed by `{` or `[`, looked for while at least
// `margin` bytes would stay past the cut and within `search_bytes`; else `content.size() -
// margin`, a cut the scan finds wrong and rescans across. `content` holds more than
// nominal + margin bytes.
std::size_t decoded_cut(std::span<const std::uint8_t> content, std::uint64_t nominal,
                        std::size_t search_bytes, std::size_t margin);

class DecodedRanges final : public RangeSource, private RangeInput {
 public:
  // Starts the decoding thread; nothing when the system refuses one.
  static std::unique_ptr<DecodedRanges> start(std::unique_ptr<StreamDecoder> decoder,
                                              const DecodedRangesOptions& options);
  // Stops the decoding thread and waits for it (at most one buffer's work).
  ~DecodedRanges() override;
  DecodedRanges(const DecodedRanges&) = delete;
  DecodedRanges& operator=(const DecodedRanges&) = delete;

  // The last range of a stream whose decoding failed reaches one byte past the decoded bytes:
  // reading there gives the decoding error, after every decoded byte was read.
  std::optional<ByteRange> range(std::size_t index) override;
  const RangeInput& input() const override { return *this; }
  void release_before(std::size_t index) override;
  void stop() override;

 private:
  // Bytes kept on each side of a range for the context of an error.
  static constexpr std::size_t kMargin = 64;

  struct Buffer {
    std::unique_ptr<std::uint8_t[]> bytes;
    std::uint64_t first = 0;  // the stream offset of bytes[0]
    std::size_t size = 0;     // decoded bytes held
  };
  struct Held {
    std::size_t index = 0;  // the last range the buffer was decoded for
    Buffer buffer;
  };

  DecodedRanges(std::unique_ptr<StreamDecoder> decoder, const DecodedRangesOptions& options);

  // RangeInput: reads within the buffers not yet released, the latest holding the offset.
  std::uint64_t size() const override;
  std::size_t serial_buffer_size() const override { return options_.serial_buffer_size; }
  std::expected<std::span<const std::uint8_t>, IoError> read(
      std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>&) const override;

  void decode_on_thread();
  void decode_ranges();
  std::optional<Buffer> take_free_buffer();
  // Decodes after the carried bytes (the stream's first `decoded` bytes end there) until the
  // buffer holds `target` bytes or more, or the stream ends or fails.
  void fill(Buffer& buffer, std::size_t target, std::uint64_t decoded);
  // Makes the ranges in cuts_ known with the buffer they were decoded in; `end_of_stream` when
  // the last of them is the stream's last.
  void publish(Buffer buffer, std::optional<std::uint64_t> end_of_stream);
  // The bytes decoded for a range: the range, the search past it and the margin after it.
  std::size_t window() const;

  std::unique_ptr<StreamDecoder> decoder_;  // used by the decoding thread only
  DecodedRangesOptions options_;
  std::size_t capacity_;  // bytes per buffer
  // Decoding thread only: the margin before the next range, then its first bytes; where the
  // next range starts; whether the stream has ended and why.
  std::vector<std::uint8_t> carried_;
  std::vector<ByteRange> cuts_;  // the ranges cut in the buffer just decoded
  std::uint64_t next_start_ = 0;
  bool stream_ended_ = false;
  std::optional<IoError> stream_failure_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ByteRange> ranges_;               // guarded
  std::deque<Held> held_;                       // guarded: published, not yet released
  std::vector<Buffer> free_;                    // guarded
  std::size_t allocated_ = 0;                   // guarded
  std::size_t released_ = 0;                    // guarded: ranges before this are released
  std::optional<std::uint64_t> decoded_end_;    // guarded: set once the stream has ended
  std::optional<IoError> failure_;              // guarded: why it ended, if it failed
  bool stopped_ = false;                        // guarded
  std::thread thread_;
};

}  // namespace jolvan
