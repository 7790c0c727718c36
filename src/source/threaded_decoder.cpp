#include "source/threaded_decoder.h"

#include <new>
#include <system_error>
#include <utility>

#include "source/reader_sizes.h"
#include "threads/thread_start.h"

namespace jolvan {

ThreadedDecoder::ThreadedDecoder(std::unique_ptr<StreamDecoder> decoder)
    : decoder_(std::move(decoder)),
      empty_(kThreadedBufferCount),
      // Room for every buffer and the error that may follow the last of them.
      filled_(kThreadedBufferCount + 1) {
  for (std::size_t i = 0; i < kThreadedBufferCount; ++i) {
    empty_.send(std::make_unique<std::uint8_t[]>(kThreadedBufferSize));
  }
  try {
    thread_ = std::thread([this] { decode_on_thread(); });
  } catch (const std::system_error&) {
    // No thread: next() decodes in place (see decode_here).
  } catch (const std::bad_alloc&) {
    // The same.
  }
}

ThreadedDecoder::~ThreadedDecoder() {
  empty_.disconnect();
  filled_.disconnect();
  if (thread_.joinable()) thread_.join();
}

void ThreadedDecoder::decode_on_thread() {
  prepare_thread_for_failures();
  // Nothing may leave a thread: a failed allocation becomes the stream's error.
  try {
    decode_buffers();
  } catch (const std::bad_alloc&) {
    // The message fits in the string itself, and the channel's slots are allocated already.
    filled_.send(IoError{IoError::Kind::OutOfMemory, "out of memory"});
    filled_.close();
  }
}

void ThreadedDecoder::decode_buffers() {
  while (std::optional<Buffer> buffer = empty_.receive()) {
    auto filled = decoder_->fill({buffer->get(), kThreadedBufferSize});
    if (!filled) {
      filled_.send(std::move(filled.error()));
      break;
    }
    if (*filled == 0) break;  // the decoded stream has ended
    if (!filled_.send(Filled{std::move(*buffer), *filled})) return;  // the scan is gone
  }
  filled_.close();
}

std::expected<std::span<const std::uint8_t>, IoError> ThreadedDecoder::next() {
  if (failure_) return std::unexpected(*failure_);
  if (ended_) return std::span<const std::uint8_t>{};
  if (!thread_.joinable()) return decode_here();

  if (lent_) empty_.send(std::move(lent_));
  std::optional<Message> message = filled_.receive();
  if (!message) {
    ended_ = true;
    return std::span<const std::uint8_t>{};
  }
  if (auto* error = std::get_if<IoError>(&*message)) {
    failure_ = std::move(*error);
    return std::unexpected(*failure_);
  }
  auto& filled = std::get<Filled>(*message);
  lent_ = std::move(filled.buffer);
  return std::span<const std::uint8_t>(lent_.get(), filled.size);
}

std::expected<std::span<const std::uint8_t>, IoError> ThreadedDecoder::decode_here() {
  if (!lent_) lent_ = std::move(*empty_.receive());
  auto filled = decoder_->fill({lent_.get(), kThreadedBufferSize});
  if (!filled) {
    failure_ = std::move(filled.error());
    return std::unexpected(*failure_);
  }
  if (*filled == 0) ended_ = true;
  return std::span<const std::uint8_t>(lent_.get(), *filled);
}

}  // namespace jolvan
