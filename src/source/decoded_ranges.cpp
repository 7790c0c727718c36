#include "source/decoded_ranges.h"
#include "threads/thread_start.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <system_error>
#include <utility>

namespace jolvan {
namespace {

bool opens_value(std::uint8_t byte) { return byte == '{' || byte == '['; }

// A range no larger than this, whatever the environment asks: its buffers must be allocatable.
constexpr std::uint64_t kLargestRange = 256 * 1024 * 1024;

}  // namespace

std::size_t decoded_cut(std::span<const std::uint8_t> content, std::uint64_t nominal,
                        std::size_t search_bytes, std::size_t margin) {
  const std::size_t first = static_cast<std::size_t>(std::max<std::uint64_t>(nominal, 1) - 1);
  const std::size_t last = std::min(content.size() - margin - 1, first + search_bytes);
  for (std::size_t i = first; i < last; ++i) {
    if (content[i] == '\n' && opens_value(content[i + 1])) return i + 1;
  }
  return content.size() - margin;
}

DecodedRanges::DecodedRanges(std::unique_ptr<StreamDecoder> decoder,
                             const DecodedRangesOptions& options)
    : decoder_(std::move(decoder)), options_(options) {
  options_.range_bytes = std::clamp<std::uint64_t>(options_.range_bytes, 1, kLargestRange);
  options_.buffer_count = std::max<std::size_t>(options_.buffer_count, 1);
  options_.serial_buffer_size = std::max<std::size_t>(options_.serial_buffer_size, 1);
  // The margin and less than a window carried, then whole serial buffers until the window is
  // full (see fill).
  capacity_ = kMargin + window() + options_.serial_buffer_size;
}

std::unique_ptr<DecodedRanges> DecodedRanges::start(std::unique_ptr<StreamDecoder> decoder,
                                                    const DecodedRangesOptions& options) {
  std::unique_ptr<DecodedRanges> ranges(new DecodedRanges(std::move(decoder), options));
  try {
    ranges->thread_ = std::thread([raw = ranges.get()] { raw->decode_on_thread(); });
  } catch (const std::system_error&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return ranges;
}

DecodedRanges::~DecodedRanges() {
  stop();
  if (thread_.joinable()) thread_.join();
  decoder_->close();
}

std::size_t DecodedRanges::window() const {
  return static_cast<std::size_t>(options_.range_bytes) + options_.search_bytes + kMargin + 1;
}

std::optional<ByteRange> DecodedRanges::range(std::size_t index) {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return stopped_ || index < ranges_.size() || decoded_end_; });
  if (stopped_ || index >= ranges_.size()) return std::nullopt;
  return ranges_[index];
}

void DecodedRanges::release_before(std::size_t index) {
  {
    std::lock_guard lock(mutex_);
    while (!held_.empty() && held_.front().index < index) {
      free_.push_back(std::move(held_.front().buffer));
      held_.pop_front();
    }
  }
  changed_.notify_all();
}

void DecodedRanges::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

std::uint64_t DecodedRanges::size() const {
  std::lock_guard lock(mutex_);
  return decoded_end_.value_or(std::numeric_limits<std::uint64_t>::max());
}

std::expected<std::span<const std::uint8_t>, IoError> DecodedRanges::read(
    std::uint64_t offset, std::size_t length, std::vector<std::uint8_t>&) const {
  std::lock_guard lock(mutex_);
  // The latest buffer holding the offset: the reader's own range, or one after it, and so
  // never a buffer about to be released (ranges are released in order).
  for (auto held = held_.rbegin(); held != held_.rend(); ++held) {
    const Buffer& buffer = held->buffer;
    if (offset < buffer.first || offset - buffer.first >= buffer.size) continue;
    const auto at = static_cast<std::size_t>(offset - buffer.first);
    return std::span<const std::uint8_t>(buffer.bytes.get() + at,
                                         std::min(length, buffer.size - at));
  }
  if (decoded_end_ && offset >= *decoded_end_) {
    if (failure_) return std::unexpected(*failure_);
    return std::span<const std::uint8_t>{};
  }
  return std::unexpected(
      IoError{IoError::Kind::Other, "decoded bytes were read after their buffer was released"});
}

void DecodedRanges::decode_on_thread() {
  prepare_thread_for_failures();
  // Nothing may leave a thread: a failed allocation ends the stream with its error.
  try {
    decode_ranges();
  } catch (const std::bad_alloc&) {
    stream_failure_ = IoError{IoError::Kind::OutOfMemory, "out of memory"};
    cuts_.assign(1, ByteRange{next_start_, next_start_ + 1});
    publish(Buffer{}, next_start_);
  }
}

void DecodedRanges::decode_ranges() {
  std::size_t before = 0;  // the bytes of carried_ before the next range
  while (std::optional<Buffer> buffer = take_free_buffer()) {
    if (!carried_.empty()) std::memcpy(buffer->bytes.get(), carried_.data(), carried_.size());
    buffer->first = next_start_ - before;
    buffer->size = carried_.size();
    fill(*buffer, before + window(), next_start_ + (buffer->size - before));
    const std::span<const std::uint8_t> content(buffer->bytes.get() + before,
                                                buffer->size - before);
    const std::uint64_t start = next_start_;
    // As many ranges as the buffer holds with room to look for their cuts (one, unless ranges
    // are smaller than serial buffers).
    cuts_.clear();
    std::size_t begin = 0;
    while (content.size() - begin >= window()) {
      const std::size_t cut = begin + decoded_cut(content.subspan(begin), options_.range_bytes,
                                                  options_.search_bytes, kMargin);
      cuts_.push_back(ByteRange{start + begin, start + cut});
      begin = cut;
    }
    if (stream_ended_) {
      const std::uint64_t end = start + content.size();
      cuts_.push_back(ByteRange{start + begin, stream_failure_ ? end + 1 : end});
      publish(std::move(*buffer), end);
      return;
    }
    // The next buffer starts with the margin before its range, then the bytes past the cut.
    // A buffer published may be released at once, but only this thread reuses buffers.
    const std::uint8_t* bytes = buffer->bytes.get();
    const std::size_t size = buffer->size;
    publish(std::move(*buffer), std::nullopt);
    const std::size_t keep = before + begin - std::min(kMargin, before + begin);
    carried_.assign(bytes + keep, bytes + size);
    before = before + begin - keep;
    next_start_ = start + begin;
  }
}

std::optional<DecodedRanges::Buffer> DecodedRanges::take_free_buffer() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] {
    return stopped_ || !free_.empty() || allocated_ < options_.buffer_count;
  });
  if (stopped_) return std::nullopt;
  if (!free_.empty()) {
    Buffer buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  ++allocated_;
  lock.unlock();
  return Buffer{std::make_unique_for_overwrite<std::uint8_t[]>(capacity_), 0, 0};
}

void DecodedRanges::fill(Buffer& buffer, std::size_t target, std::uint64_t decoded) {
  // The decoder is asked for whole serial buffers, as the serial reader asks it: where a
  // stream fails, how much a decoder hands out before its error can depend on that.
  const std::size_t serial = options_.serial_buffer_size;
  while (buffer.size < target && !stream_ended_) {
    const std::size_t wanted = serial - static_cast<std::size_t>(decoded % serial);
    auto filled = decoder_->fill({buffer.bytes.get() + buffer.size, wanted});
    if (!filled) {
      stream_failure_ = std::move(filled.error());
      stream_ended_ = true;
      return;
    }
    if (*filled == 0) {
      stream_ended_ = true;
      return;
    }
    buffer.size += *filled;
    decoded += *filled;
  }
}

void DecodedRanges::publish(Buffer buffer, std::optional<std::uint64_t> end_of_stream) {
  {
    std::lock_guard lock(mutex_);
    ranges_.insert(ranges_.end(), cuts_.begin(), cuts_.end());
    if (buffer.bytes) held_.push_back(Held{ranges_.size() - 1, std::move(buffer)});
    if (end_of_stream) {
      decoded_end_ = end_of_stream;
      failure_ = stream_failure_;
    }
  }
  changed_.notify_all();
}

}  // namespace jolvan
