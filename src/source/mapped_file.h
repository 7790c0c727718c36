// A regular file mapped whole and read-only, so that a scan reads the page cache in place
// instead of having the kernel copy it into a buffer. The file may be cut while it is read;
// a mapped page past the new end raises SIGBUS when touched. So every window is clipped to the
// file's length (fstat) when it is lent and, for a serial read, read in with
// MADV_POPULATE_READ (which fails instead of faulting when the window lies past the end: the
// length is then looked at again), and a SigbusGuard covers the rest of the race, a cut after
// the window was lent: the pages lost read as zeros, and lost() tells the reader, which then
// fails the scan of that window.
//
// A file is not mapped (map() gives nothing and the caller reads it with read()) when it is
// not a regular file (a pipe or a device may not map, or change length as it is read), is
// empty (nothing to map), cannot be mapped (no address space, a file system without mmap),
// when the process limits its address space (RLIMIT_AS: the mapping would count against it),
// when the kernel cannot read pages in ahead (MADV_POPULATE_READ came with Linux 5.14: without
// it nothing keeps a cut from faulting), or when the SIGBUS handler cannot be made current
// or has no slot left.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "source/sigbus_guard.h"
#include "source/source_reader.h"
#include "source/unique_fd.h"

namespace jolvan {

// What a reader reports for a file that holds fewer bytes than it held when it was opened.
IoError file_became_shorter();

class MappedFile {
 public:
  enum class Access : std::uint8_t {
    // Read once from the start: the kernel reads ahead, and each window is read in before it
    // is lent.
    Sequential,
    // Read in ranges by several threads at once. Windows are not read in: MADV_POPULATE_READ
    // takes the process's memory-map lock, on which a dozen workers (and their allocations)
    // then queue; their pages fault in as the scan reads them instead, and a cut after lend()
    // looked at the file's length is caught by the guard like a cut during the scan.
    Ranges,
  };

  // On success the mapping takes the descriptor over; otherwise `file` is left as it was.
  static std::optional<MappedFile> map(UniqueFd& file, Access access);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The file's length when it was mapped; the mapping covers that much.
  std::uint64_t size() const { return size_; }
  int descriptor() const { return file_.get(); }

  // The bytes [offset, offset + length), read in (Sequential) and clipped to the mapping, to
  // what the file holds now and to the pages lost so far: fewer bytes (or none) when the file
  // was cut. The error is the errno of a failed fstat or read-in (an I/O error, for example).
  // Safe to call from several threads.
  std::expected<std::span<const std::uint8_t>, int> lend(std::uint64_t offset,
                                                         std::size_t length) const;

  // Why some byte of [offset, end) may have been read as a zero instead of the file's own
  // byte, or nothing: the file now ends before `end` ("the file became shorter while it was
  // read"), or a page of the range faulted though the file still holds it (the kernel could
  // not read it: an I/O error).
  std::optional<IoError> lost(std::uint64_t offset, std::uint64_t end) const;

  // Unmaps the whole pages of [offset, end) from this process (they stay in the page cache):
  // a scan that is done with them keeps its resident memory small instead of growing to the
  // file's size. A later read of them maps them again, so a view of them stays valid.
  void release(std::uint64_t offset, std::uint64_t end) const;
  // Unmaps the pages of [offset, end) and the rest of the large pages that hold them. A fault
  // on a file the page cache holds in large folios maps a whole folio at once, so a glance at
  // a few bytes (looking for a cut) can leave megabytes mapped that release() would not reach.
  // Only for bytes no scan is reading: the pages around them go too.
  void release_around(std::uint64_t offset, std::uint64_t end) const;

  // Whether a page before `end` faulted (and reads as zeros).
  bool pages_lost_before(std::uint64_t end) const { return intact_end() < end; }

  // Where `view`, which must lie in the mapping, starts in the file.
  std::uint64_t offset_of(std::span<const std::uint8_t> view) const {
    return static_cast<std::uint64_t>(view.data() - data_);
  }
  bool holds(std::span<const std::uint8_t> view) const {
    return view.data() >= data_ && view.data() + view.size() <= data_ + size_;
  }

 private:
  MappedFile(UniqueFd file, const std::uint8_t* data, std::uint64_t size, Access access,
             SigbusGuard guard);
  // The offset of the first page lost to a cut, or the mapping's size when none was.
  std::uint64_t intact_end() const;

  UniqueFd file_;
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  Access access_ = Access::Sequential;
  std::optional<SigbusGuard> guard_;
};

}  // namespace jolvan
