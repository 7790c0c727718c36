#include "source/mapped_file.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "source/os_error.h"

namespace jolvan {
namespace {

// The largest folio the page cache maps on one fault: a huge page on common configurations.
constexpr std::uint64_t kLargestFolioBytes = 2 * 1024 * 1024;

std::uintptr_t system_page_size() {
  static const auto size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Reads the pages of [begin, begin + length) in and maps them: 0, or the errno (EFAULT when a
// page lies past the file's end, EINVAL when the kernel cannot do it).
int populate(const std::uint8_t* begin, std::size_t length) {
  const auto first = reinterpret_cast<std::uintptr_t>(begin) & ~(system_page_size() - 1);
  const std::size_t span = reinterpret_cast<std::uintptr_t>(begin) + length - first;
  int result;
  do {
    result = madvise(reinterpret_cast<void*>(first), span, MADV_POPULATE_READ);
  } while (result != 0 && (errno == EINTR || errno == EAGAIN));
  return result == 0 ? 0 : errno;
}

// The file's length now, or the errno of fstat.
std::expected<std::uint64_t, int> current_size(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return std::unexpected(errno);
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

IoError file_became_shorter() {
  return IoError{IoError::Kind::Os, "the file became shorter while it was read"};
}

std::optional<MappedFile> MappedFile::map(UniqueFd& file, Access access) {
  struct stat status {};
  if (fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) {
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  if (size > std::numeric_limits<std::size_t>::max() / 2) return std::nullopt;
  // A process that limits its address space counts a mapping against the limit as if it were
  // memory: mapping a large file could leave too little for its allocations and threads.
  struct rlimit address_space {};
  if (getrlimit(RLIMIT_AS, &address_space) != 0 || address_space.rlim_cur != RLIM_INFINITY) {
    return std::nullopt;
  }
  void* address = mmap(nullptr, size, PROT_READ, MAP_SHARED, file.get(), 0);
  if (address == MAP_FAILED) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(address);
  // One page read in tells whether the kernel can read windows in before they are lent.
  // (EFAULT: the file was cut to nothing meanwhile; the reader finds that out as it reads.)
  const int probe = populate(data, 1);
  std::optional<SigbusGuard> guard;
  // The guard covers the last page whole: a read a little past the end of the last window
  // (a vector load, say) lies on that page too.
  const std::uint64_t page = system_page_size();
  const std::uint64_t mapped = (size + page - 1) / page * page;
  if (probe == 0 || probe == EFAULT) guard = SigbusGuard::claim(data, mapped);
  if (!guard) {
    munmap(address, size);
    return std::nullopt;
  }
  if (access == Access::Sequential) madvise(address, size, MADV_SEQUENTIAL);
  return MappedFile(std::move(file), data, size, access, std::move(*guard));
}

MappedFile::MappedFile(UniqueFd file, const std::uint8_t* data, std::uint64_t size,
                       Access access, SigbusGuard guard)
    : file_(std::move(file)),
      data_(data),
      size_(size),
      access_(access),
      guard_(std::move(guard)) {}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : file_(std::move(other.file_)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      access_(other.access_),
      guard_(std::exchange(other.guard_, std::nullopt)) {}

MappedFile::~MappedFile() {
  if (data_ == nullptr) return;
  // The range leaves the table before its pages go, so no fault on them is taken for ours.
  guard_.reset();
  munmap(const_cast<std::uint8_t*>(data_), size_);
}

std::uint64_t MappedFile::intact_end() const {
  const std::optional<std::size_t> lost = guard_->lost_from();
  return lost ? std::min<std::uint64_t>(*lost, size_) : size_;
}

std::expected<std::span<const std::uint8_t>, int> MappedFile::lend(std::uint64_t offset,
                                                                   std::size_t length) const {
  // A failed read-in means the file was cut after fstat looked: look again. A file cut and
  // grown again at once could go on failing; the loop gives up after a few turns.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto now = current_size(file_.get());
    if (!now) return std::unexpected(now.error());
    const std::uint64_t wanted =
        offset < size_ ? offset + std::min<std::uint64_t>(length, size_ - offset) : offset;
    const std::uint64_t end = std::min({wanted, *now, intact_end()});
    if (end <= offset) return std::span<const std::uint8_t>{};
    const auto count = static_cast<std::size_t>(end - offset);
    if (access_ == Access::Ranges) return std::span<const std::uint8_t>(data_ + offset, count);
    const int failed = populate(data_ + offset, count);
    if (failed == 0) return std::span<const std::uint8_t>(data_ + offset, count);
    if (failed != EFAULT) return std::unexpected(failed);
  }
  return std::unexpected(EFAULT);
}

std::optional<IoError> MappedFile::lost(std::uint64_t offset, std::uint64_t end) const {
  if (end <= offset) return std::nullopt;
  auto now = current_size(file_.get());
  if (!now) return IoError{IoError::Kind::Os, os_error_text(now.error())};
  if (*now < end) return file_became_shorter();
  // A page that faulted though the file still holds it: the kernel could not read it.
  if (pages_lost_before(end)) return IoError{IoError::Kind::Os, os_error_text(EIO)};
  return std::nullopt;
}

void MappedFile::release(std::uint64_t offset, std::uint64_t end) const {
  const std::uint64_t page = system_page_size();
  const std::uint64_t first = (offset + page - 1) / page * page;
  const std::uint64_t last = std::min(end, size_) / page * page;
  if (last <= first) return;
  madvise(const_cast<std::uint8_t*>(data_ + first), static_cast<std::size_t>(last - first),
          MADV_DONTNEED);
}

void MappedFile::release_around(std::uint64_t offset, std::uint64_t end) const {
  const std::uint64_t unit = std::max<std::uint64_t>(kLargestFolioBytes, system_page_size());
  const std::uint64_t last = (std::min(end, size_) + unit - 1) / unit * unit;
  release(offset / unit * unit, last);
}

}  // namespace jolvan
