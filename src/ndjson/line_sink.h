// Where the lines of an NDJSON run go, one at a time: a line's bytes are appended to text(),
// then end_line() marks it complete. Lines carry no newline of their own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace jolvan {

class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual std::string& text() = 0;
  virtual void end_line() = 0;
};

// Lines waiting to be taken one by one, oldest first (the queue of a lazy line iterator).
class LineQueue final : public LineSink {
 public:
  std::string& text() override { return text_; }
  void end_line() override { ends_.push_back(text_.size()); }

  bool empty() const { return next_ == ends_.size(); }
  std::size_t size() const { return ends_.size() - next_; }
  // The oldest line; valid until the next call that changes the queue.
  std::string_view front() const {
    const std::size_t begin = next_ == 0 ? 0 : ends_[next_ - 1];
    return std::string_view(text_).substr(begin, ends_[next_] - begin);
  }
  void pop() {
    if (++next_ == ends_.size()) {
      text_.clear();
      ends_.clear();
      next_ = 0;
    }
  }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;
  std::size_t next_ = 0;
};

}  // namespace jolvan
