// A blocking channel of bounded capacity between two threads, built on a mutex and condition
// variables. Senders close it when done (receivers still drain what was sent); either side can
// disconnect it when it goes away, which drops whatever is queued and fails every later call.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace jolvan {

template <typename T>
class Channel {
 public:
  // The slots are made up front, so sending and receiving allocate nothing.
  explicit Channel(std::size_t capacity) : slots_(capacity) {}

  // Waits for room; false when the channel is closed or disconnected (the item is dropped).
  bool send(T item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return count_ < slots_.size() || closed_ || disconnected_; });
    if (closed_ || disconnected_) return false;
    slots_[(first_ + count_) % slots_.size()] = std::move(item);
    ++count_;
    lock.unlock();
    items_.notify_one();
    return true;
  }

  // Waits for an item; none once the channel is closed and drained, or disconnected.
  std::optional<T> receive() {
    std::unique_lock lock(mutex_);
    items_.wait(lock, [&] { return count_ > 0 || closed_ || disconnected_; });
    if (disconnected_ || count_ == 0) return std::nullopt;
    T item = std::move(*slots_[first_]);
    slots_[first_].reset();
    first_ = (first_ + 1) % slots_.size();
    --count_;
    lock.unlock();
    room_.notify_one();
    return std::optional<T>(std::move(item));
  }

  // No more items will be sent; what is queued can still be received.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake_everyone();
  }

  // One side is gone: queued items are dropped and every call fails from now on.
  void disconnect() {
    {
      std::lock_guard lock(mutex_);
      disconnected_ = true;
      for (auto& slot : slots_) slot.reset();
      count_ = 0;
    }
    wake_everyone();
  }

 private:
  void wake_everyone() {
    items_.notify_all();
    room_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable items_;
  std::condition_variable room_;
  std::vector<std::optional<T>> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
  bool disconnected_ = false;
};

}  // namespace jolvan
