// Keeps a memory-mapped file from killing the process when the file is cut while it is read:
// touching a mapped page that lies wholly past the file's new end raises SIGBUS, however
// recently the page was faulted in. While a SigbusGuard lives, a process-wide SIGBUS handler
// maps a page of zeros over any such page of its range, records the lowest page it replaced
// and lets the read go on; the owner asks lost_from() after reading and reports the cut.
// Faults anywhere else go to the handler that was installed before (or kill the process as
// they would have without one).
//
// The handler is installed by the first guard and installed again by a later guard if someone
// replaced it in between. It looks the address up in a fixed table of ranges read with atomic
// loads only, so it allocates nothing and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace jolvan {

class SigbusGuard {
 public:
  // Registers [begin, begin + length): nothing when every slot of the table is taken (the
  // caller then reads the file without a mapping). Installs the handler when it is not the
  // current one.
  static std::optional<SigbusGuard> claim(const void* begin, std::size_t length);

  SigbusGuard(SigbusGuard&& other) noexcept;
  SigbusGuard& operator=(SigbusGuard&& other) noexcept;
  SigbusGuard(const SigbusGuard&) = delete;
  SigbusGuard& operator=(const SigbusGuard&) = delete;
  // Unregisters the range; the mapping must still be in place (unmap it afterwards).
  ~SigbusGuard();

  // The offset from the range's start of the first byte of the lowest page the handler
  // replaced with zeros, or nothing if it replaced none.
  std::optional<std::size_t> lost_from() const;

 private:
  explicit SigbusGuard(int slot) : slot_(slot) {}
  int slot_ = -1;
};

// How many ranges can be guarded at once.
inline constexpr int kSigbusGuardSlots = 256;

}  // namespace jolvan
