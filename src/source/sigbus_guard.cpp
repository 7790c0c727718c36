#include "source/sigbus_guard.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <utility>

namespace jolvan {
namespace {

constexpr std::uintptr_t kNothingLost = std::numeric_limits<std::uintptr_t>::max();

// One guarded range. `version` is odd while the range is being written, so that the handler,
// which may run at any moment on any thread, never takes half of an old range and half of a
// new one for a range: it reads the version, the range, the version again, and skips the slot
// unless both versions are the same even number.
struct Slot {
  std::atomic<bool> owned{false};
  std::atomic<std::uint32_t> version{0};
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<std::uintptr_t> lost{kNothingLost};  // the lowest page replaced with zeros
};

Slot g_slots[kSigbusGuardSlots];

std::atomic<std::uintptr_t> g_page_size{4096};

// The handler that was current before ours, in two copies: a re-installation writes the copy
// the handler is not reading and then switches, so a fault passed on during it still sees a
// whole record.
struct sigaction g_previous[2];
std::atomic<int> g_previous_index{0};

// A handler installed over ours may have saved ours as its own predecessor and call it, or
// raise the signal again, while we pass it a fault: that must not loop. So once ours has been
// installed over such a handler, the threads passing a fault on mark themselves here, and a
// fault that comes back to us on a marked thread ends the process by default. (Handlers that
// were current before ours ever was cannot lead back to us; faults pass to them unmarked, so
// one that recovers by siglongjmp keeps working.)
constexpr int kPassingSlots = 64;
std::atomic<pid_t> g_passing[kPassingSlots];
std::atomic<bool> g_previous_may_call_ours{false};

std::mutex g_install_mutex;

bool read_range(const Slot& slot, std::uintptr_t& begin, std::uintptr_t& end) {
  const std::uint32_t before = slot.version.load(std::memory_order_acquire);
  if (before % 2 != 0) return false;
  // Acquire loads keep the second read of the version after them; a range being written
  // shows in it (the writer's release stores follow its first increment).
  begin = slot.begin.load(std::memory_order_acquire);
  end = slot.end.load(std::memory_order_acquire);
  return slot.version.load(std::memory_order_relaxed) == before && begin < end;
}

void write_range(Slot& slot, std::uintptr_t begin, std::uintptr_t end) {
  slot.version.fetch_add(1, std::memory_order_acq_rel);
  slot.begin.store(begin, std::memory_order_release);
  slot.end.store(end, std::memory_order_release);
  slot.lost.store(kNothingLost, std::memory_order_release);
  slot.version.fetch_add(1, std::memory_order_release);
}

// Replaces the page holding `address` with zeros when it lies in a guarded range.
bool replace_with_zeros(std::uintptr_t address) {
  for (Slot& slot : g_slots) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    if (!read_range(slot, begin, end) || address < begin || address >= end) continue;
    const std::uintptr_t page_size = g_page_size.load(std::memory_order_relaxed);
    const std::uintptr_t page = address & ~(page_size - 1);
    void* zeros = mmap(reinterpret_cast<void*>(page), page_size, PROT_READ,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (zeros == MAP_FAILED) return false;
    std::uintptr_t lowest = slot.lost.load(std::memory_order_relaxed);
    while (page < lowest &&
           !slot.lost.compare_exchange_weak(lowest, page, std::memory_order_release,
                                            std::memory_order_relaxed)) {
    }
    return true;
  }
  return false;
}

void restore_default(int signal) {
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
}

// Marks the calling thread as passing a fault on: its slot, -1 when no slot was free (the
// fault then passes unmarked), or -2 when the thread was marked already (the fault came back).
int mark_passing(pid_t self) {
  for (const std::atomic<pid_t>& slot : g_passing) {
    if (slot.load(std::memory_order_acquire) == self) return -2;
  }
  for (int index = 0; index < kPassingSlots; ++index) {
    pid_t free = 0;
    if (g_passing[index].compare_exchange_strong(free, self, std::memory_order_acq_rel)) {
      return index;
    }
  }
  return -1;
}

void call_previous(const struct sigaction& previous, int signal, siginfo_t* info,
                   void* context) {
  if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
      previous.sa_sigaction(signal, info, context);
    } else {
      previous.sa_handler(signal);
    }
    return;
  }
  // No handler before ours: a fault of the processor re-executes once the default is back and
  // ends the process as it would have; a signal someone sent is raised again, unless ignored.
  const bool sent = info == nullptr || info->si_code <= 0;
  if (!sent || previous.sa_handler == SIG_DFL) restore_default(signal);
  if (sent && previous.sa_handler == SIG_DFL) raise(signal);
}

// A fault that is not ours goes where it would have gone without us.
void pass_on(int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[g_previous_index.load(std::memory_order_acquire)];
  if (!g_previous_may_call_ours.load(std::memory_order_acquire)) {
    call_previous(previous, signal, info, context);
    return;
  }
  const auto self = static_cast<pid_t>(syscall(SYS_gettid));
  const int mark = mark_passing(self);
  if (mark == -2) {
    restore_default(signal);
    return;
  }
  call_previous(previous, signal, info, context);
  if (mark >= 0) g_passing[mark].store(0, std::memory_order_release);
}

// Async-signal-safe: atomics, mmap, sigaction, gettid and raise only.
void on_sigbus(int signal, siginfo_t* info, void* context) {
  const int saved_errno = errno;
  const bool ours = info != nullptr && info->si_code == BUS_ADRERR &&
                    replace_with_zeros(reinterpret_cast<std::uintptr_t>(info->si_addr));
  if (!ours) pass_on(signal, info, context);
  errno = saved_errno;
}

bool is_ours(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == &on_sigbus;
}

// Makes ours the current SIGBUS handler, keeping the one it replaces to pass other faults
// on to. False when it cannot be made current (a run-time that keeps the signal for itself).
bool ensure_installed() {
  std::lock_guard lock(g_install_mutex);
  struct sigaction current {};
  if (sigaction(SIGBUS, nullptr, &current) != 0) return false;
  if (is_ours(current)) return true;
  static bool installed_before = false;
  const long page_size = sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return false;
  g_page_size.store(static_cast<std::uintptr_t>(page_size), std::memory_order_relaxed);
  const int spare = 1 - g_previous_index.load(std::memory_order_relaxed);
  g_previous[spare] = current;
  g_previous_index.store(spare, std::memory_order_release);
  struct sigaction ours {};
  ours.sa_sigaction = &on_sigbus;
  // SA_NODEFER: a previous handler that raises the signal again (to die of it) gets it at once.
  ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
  sigemptyset(&ours.sa_mask);
  // Ours was replaced since it was last installed: the replacement may lead back to it.
  if (installed_before) g_previous_may_call_ours.store(true, std::memory_order_release);
  if (sigaction(SIGBUS, &ours, nullptr) != 0) return false;
  installed_before = true;
  return sigaction(SIGBUS, nullptr, &current) == 0 && is_ours(current);
}

}  // namespace

std::optional<SigbusGuard> SigbusGuard::claim(const void* begin, std::size_t length) {
  if (length == 0 || !ensure_installed()) return std::nullopt;
  const auto first = reinterpret_cast<std::uintptr_t>(begin);
  for (int index = 0; index < kSigbusGuardSlots; ++index) {
    bool free = false;
    if (!g_slots[index].owned.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
      continue;
    }
    write_range(g_slots[index], first, first + length);
    return SigbusGuard(index);
  }
  return std::nullopt;
}

SigbusGuard::SigbusGuard(SigbusGuard&& other) noexcept : slot_(std::exchange(other.slot_, -1)) {}

SigbusGuard& SigbusGuard::operator=(SigbusGuard&& other) noexcept {
  if (this != &other) {
    SigbusGuard dropped(std::move(*this));
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

SigbusGuard::~SigbusGuard() {
  if (slot_ < 0) return;
  write_range(g_slots[slot_], 0, 0);
  g_slots[slot_].owned.store(false, std::memory_order_release);
}

std::optional<std::size_t> SigbusGuard::lost_from() const {
  if (slot_ < 0) return std::nullopt;
  const Slot& slot = g_slots[slot_];
  const std::uintptr_t lost = slot.lost.load(std::memory_order_acquire);
  if (lost == kNothingLost) return std::nullopt;
  const std::uintptr_t begin = slot.begin.load(std::memory_order_relaxed);
  return lost > begin ? lost - begin : 0;
}

}  // namespace jolvan
