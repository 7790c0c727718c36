// The two channels between the worker threads of a multi-source run and the calling thread: an
// unbounded many-to-one message channel the receiver waits on with a deadline, and the one-shot
// reply a worker waits for after it asked the calling thread a question.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace jolvan {

// Many senders, one receiver, no bound: sending never waits. Messages of one sender arrive in
// the order it sent them. Senders are counted: register each one before it starts and drop it
// when it is done; once every sender is gone and the queue is drained, the receiver is told.
template <typename T>
class MessageChannel {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Status : unsigned char { Message, TimedOut, SendersGone };

  struct Received {
    Status status = Status::TimedOut;
    std::optional<T> message;  // set exactly when status is Message
  };

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    {
      std::lock_guard lock(mutex_);
      if (senders_ > 0) --senders_;
    }
    ready_.notify_one();
  }

  void send(T message) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(message));
    }
    ready_.notify_one();
  }

  // The next message, waiting until `deadline` at most. Queued messages are handed out even
  // after every sender is gone.
  Received receive_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    ready_.wait_until(lock, deadline, [&] { return !queue_.empty() || senders_ == 0; });
    if (!queue_.empty()) {
      Received received{Status::Message, std::move(queue_.front())};
      queue_.pop_front();
      return received;
    }
    return {senders_ == 0 ? Status::SendersGone : Status::TimedOut, std::nullopt};
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  std::size_t senders_ = 0;
};

enum class ProgressAnswer : unsigned char { Continue, Stop };

// The place one answer is written to and waited for. The first answer counts.
class ReplySlot {
 public:
  void answer(ProgressAnswer value) {
    {
      std::lock_guard lock(mutex_);
      if (!answer_) answer_ = value;
    }
    answered_.notify_all();
  }

  ProgressAnswer wait() {
    std::unique_lock lock(mutex_);
    answered_.wait(lock, [&] { return answer_.has_value(); });
    return *answer_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable answered_;
  std::optional<ProgressAnswer> answer_;
};

// The answering side of a reply, carried inside a request. A request dropped without an answer
// answers Stop on its way out, so that no worker waits for an answer that never comes.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      answer(ProgressAnswer::Stop);
      slot_ = std::move(other.slot_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { answer(ProgressAnswer::Stop); }

  // Answers once; later calls do nothing.
  void answer(ProgressAnswer value) {
    if (slot_) std::exchange(slot_, nullptr)->answer(value);
  }

 private:
  std::shared_ptr<ReplySlot> slot_;
};

}  // namespace jolvan
