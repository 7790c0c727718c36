// An owned file descriptor, closed when dropped; opening a file read-only into one and reading
// from it with interrupted calls retried.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

namespace jolvan {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership: the descriptor is the caller's to close.
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  int fd_ = -1;
};

// Opens `path` for reading; the error is the errno of the failed open.
inline std::expected<UniqueFd, int> open_read_only(const std::string& path) {
  // The system would read a name with a NUL byte as ending there; refuse it instead.
  if (path.find('\0') != std::string::npos) return std::unexpected(EINVAL);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

// One read() of at most `into.size()` bytes: the number read, 0 at end of file, or the errno.
inline std::expected<std::size_t, int> read_some(int fd, std::span<std::uint8_t> into) {
  ssize_t got;
  do {
    got = ::read(fd, into.data(), into.size());
  } while (got < 0 && errno == EINTR);
  if (got < 0) return std::unexpected(errno);
  return static_cast<std::size_t>(got);
}

}  // namespace jolvan
