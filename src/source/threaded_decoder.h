// A SourceReader that decodes on a thread of its own: the thread fills 4 MiB buffers from a
// pool of four and sends them in order, so decoding overlaps scanning. Filled buffers travel
// to the scan on one channel and come back empty on another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include "source/channel.h"
#include "source/source_reader.h"
#include "source/stream_decoder.h"

namespace jolvan {

class ThreadedDecoder final : public SourceReader {
 public:
  // Starts the decoding thread. Should the system refuse a thread, the same decoding happens
  // on the scanning thread instead, with the same buffers.
  explicit ThreadedDecoder(std::unique_ptr<StreamDecoder> decoder);
  // Tells the decoding thread the scan is gone and waits for it (at most one buffer's work).
  ~ThreadedDecoder() override;
  ThreadedDecoder(const ThreadedDecoder&) = delete;
  ThreadedDecoder& operator=(const ThreadedDecoder&) = delete;

  std::expected<std::span<const std::uint8_t>, IoError> next() override;

  // Whether decoding runs on its own thread (false only when no thread could be started).
  bool has_thread() const { return thread_.joinable(); }

 private:
  using Buffer = std::unique_ptr<std::uint8_t[]>;
  struct Filled {
    Buffer buffer;
    std::size_t size = 0;
  };
  using Message = std::variant<Filled, IoError>;

  void decode_on_thread();
  void decode_buffers();
  std::expected<std::span<const std::uint8_t>, IoError> decode_here();

  std::unique_ptr<StreamDecoder> decoder_;  // used only by the decoding thread while it runs
  Channel<Buffer> empty_;
  Channel<Message> filled_;
  Buffer lent_;  // the buffer the scan holds since the last next()
  std::optional<IoError> failure_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace jolvan
