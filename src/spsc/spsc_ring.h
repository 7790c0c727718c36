// A bounded lock-free ring that hands fixed-size slots from exactly one producer thread to
// exactly one consumer thread. A full or empty ring is first waited out by spinning with the
// processor's pause hint; a side that still has to wait then sleeps until the other side moves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace jolvan {

// Tells the processor that the thread is spinning, so a sibling hyper-thread gets the core.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// The short spin of a waiting side. On an idle machine the other side is running on another
// core and usually moves within a few microseconds, so a spin answers faster than a sleep and
// a wake-up. Once the budget is spent the other side is probably not running at all (more busy
// threads than cores): spinning on would only burn the time slice it needs, so the caller
// sleeps instead. The budget is a time, not a number of pauses: one pause takes from a few to
// about 140 cycles depending on the processor, so a fixed count spins for a few microseconds
// on one machine and over a hundred on another. It is a little longer than the walker takes
// for one slot, so that a producer waiting on a full ring normally sees room before it would
// sleep.
class SpinBudget {
 public:
  static constexpr std::chrono::microseconds kSpinTime{30};

  explicit SpinBudget(std::chrono::microseconds budget = kSpinTime) : budget_(budget) {}

  // Pauses once; false when the budget is spent.
  bool spin() {
    if (pauses_ == 0) started_ = std::chrono::steady_clock::now();
    spin_pause();
    if (++pauses_ % kPausesPerLook != 0) return true;
    return std::chrono::steady_clock::now() - started_ < budget_;
  }

 private:
  // The clock is read once every this many pauses: a read costs about as much as a few pauses.
  static constexpr unsigned kPausesPerLook = 32;
  std::chrono::microseconds budget_;
  unsigned pauses_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// One side's sleeping flag, the word a sleeping side waits on. The sleeper raises it, looks at
// the ring once more and only then waits; the other side, after every change it makes, looks at
// the flag and wakes the sleeper only when it is raised, so a side that never sleeps costs the
// other a load of a line nobody writes. Every access is sequentially consistent, and so are the
// stores the sleeper looks at again: either the sleeper's second look sees the change, or the
// other side's look at the flag sees it raised. No wake-up is lost.
class SleepFlag {
 public:
  // Raises the flag. The caller then looks at the ring again before calling sleep().
  void raise() { state_.store(kAsleep, std::memory_order_seq_cst); }
  // Lowers the flag of a caller that found it need not sleep after all.
  void lower() { state_.store(kAwake, std::memory_order_seq_cst); }
  // Blocks while the flag is raised (a spurious return is harmless: the caller looks again).
  void sleep() {
#if defined(__linux__)
    // The futex call itself, not std::atomic::wait: the library's wait first calls
    // sched_yield a dozen times, and on a processor shared with busy threads every yield hands
    // a whole time slice to one of them, which is the stall this flag exists to avoid.
    while (state_.load(std::memory_order_seq_cst) == kAsleep) {
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAIT_PRIVATE, kAsleep,
              nullptr, nullptr, 0);
    }
#else
    state_.wait(kAsleep, std::memory_order_seq_cst);
#endif
  }
  // The other side: wakes the sleeper, if there is one.
  void wake() {
    if (state_.load(std::memory_order_seq_cst) == kAwake) return;
    state_.store(kAwake, std::memory_order_seq_cst);
#if defined(__linux__)
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&state_), FUTEX_WAKE_PRIVATE, 1,
            nullptr, nullptr, 0);
#else
    state_.notify_one();
#endif
  }

 private:
  static constexpr std::uint32_t kAwake = 0;
  static constexpr std::uint32_t kAsleep = 1;
  // 32 bits: the width of a futex word.
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  std::atomic<std::uint32_t> state_{kAwake};
};

// `Slot` is written and read in place (claim/commit, peek/release) or copied in and out whole
// (publish, take); `SlotCount` must be a power of two.
//
// Head counts the slots the producer has published and tail the slots the consumer has taken;
// slot i lives at index i % SlotCount. The producer's writes into a slot happen before its
// store of head, and the consumer's load of head happens before it reads the slot; the
// consumer's store of tail lets the producer reuse the slot (these stores are sequentially
// consistent, which includes release, for the sleeping protocol of SleepFlag). Head, tail, the
// two end flags and the two sleeping flags each sit on their own 128-byte line so the two
// threads never write one line while both are running.
template <typename Slot, std::size_t SlotCount = 8>
class SpscRing {
  static_assert(SlotCount > 0 && (SlotCount & (SlotCount - 1)) == 0,
                "the slot count must be a power of two");

 public:
  static constexpr std::size_t kSlotCount = SlotCount;
  static constexpr std::uint64_t kIndexMask = SlotCount - 1;
  // A sleeping consumer is woken once this many slots wait for it, and a sleeping producer once
  // this many are free: a side that was asleep then has a run of work, so on a processor shared
  // with other threads the two sides hand over to each other (which costs a time slice given to
  // someone else) once per half ring, not once per slot. No wake-up is skipped for good: a
  // side sleeps only on an empty (full) ring, and the other side cannot get stuck before it has
  // filled (emptied) half of it. Finishing and closing wake a sleeper at once.
  static constexpr std::uint64_t kWakeAfter = SlotCount / 2 > 0 ? SlotCount / 2 : 1;

  // Producer side. The slot to fill next, waiting while the ring is full; null when the ring
  // was full and the consumer had closed it. The producer writes the slot in place (no copy
  // of a large slot on the way in) and hands it over with commit().
  Slot* claim() {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    SpinBudget budget;
    for (;;) {
      if (has_room(head)) return &slots_[head & kIndexMask];
      if (closed_.load(std::memory_order_seq_cst)) return nullptr;
      if (budget.spin()) continue;
      producer_sleep_.raise();
      if (has_room(head) || closed_.load(std::memory_order_seq_cst)) {
        producer_sleep_.lower();
      } else {
        producer_sleep_.sleep();
      }
    }
  }

  // Producer side. Publishes the slot claim() returned.
  void commit() {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    head_.store(head + 1, std::memory_order_seq_cst);
    if (head + 1 - tail_.load(std::memory_order_relaxed) >= kWakeAfter) consumer_sleep_.wake();
  }

  // Producer side. Copies `slot` into the ring, waiting while it is full. Returns false when
  // the ring was full and the consumer had closed it: the slot is then dropped.
  bool publish(const Slot& slot) {
    Slot* free = claim();
    if (free == nullptr) return false;
    *free = slot;
    commit();
    return true;
  }

  // Producer side. Says that everything has been published (or that the producer gave up).
  void finish_producing() {
    producer_done_.store(true, std::memory_order_seq_cst);
    closed_.store(true, std::memory_order_seq_cst);
    consumer_sleep_.wake();
  }

  // Consumer side. The oldest unread slot, read in place until release(), waiting while the
  // ring is empty and the producer is still at work. Null once the producer is done (or the
  // ring closed) and every published slot has been taken. An empty ring is spun on for `spin`
  // before the consumer sleeps.
  const Slot* peek(std::chrono::microseconds spin = SpinBudget::kSpinTime) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    SpinBudget budget(spin);
    for (;;) {
      if (head_.load(std::memory_order_seq_cst) != tail) return &slots_[tail & kIndexMask];
      if (ended()) {
        // The flags are stored after the last publication, so one more look at head settles
        // whether a slot slipped in between the two loads.
        if (head_.load(std::memory_order_seq_cst) == tail) return nullptr;
        continue;
      }
      if (budget.spin()) continue;
      consumer_sleep_.raise();
      if (head_.load(std::memory_order_seq_cst) != tail || ended()) {
        consumer_sleep_.lower();
      } else {
        consumer_sleep_.sleep();
      }
    }
  }

  // Consumer side. Gives the slot peek() returned back to the producer.
  void release() {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    tail_.store(tail + 1, std::memory_order_seq_cst);
    if (head_.load(std::memory_order_relaxed) - (tail + 1) <= SlotCount - kWakeAfter) {
      producer_sleep_.wake();
    }
  }

  // Consumer side. Copies the oldest unread slot into `out` (see peek); false at the end.
  bool take(Slot& out, std::chrono::microseconds spin = SpinBudget::kSpinTime) {
    const Slot* oldest = peek(spin);
    if (oldest == nullptr) return false;
    out = *oldest;
    release();
    return true;
  }

  // Consumer side. Closes the ring so that a producer waiting on a full ring drops its slot
  // instead of waiting for a consumer that will not come back.
  void close() {
    closed_.store(true, std::memory_order_seq_cst);
    producer_sleep_.wake();
  }

  std::uint64_t published() const { return head_.load(std::memory_order_acquire); }
  std::uint64_t consumed() const { return tail_.load(std::memory_order_acquire); }

 private:
  bool has_room(std::uint64_t head) const {
    return head - tail_.load(std::memory_order_seq_cst) < SlotCount;
  }
  bool ended() const {
    return producer_done_.load(std::memory_order_seq_cst) ||
           closed_.load(std::memory_order_seq_cst);
  }

  alignas(128) std::atomic<std::uint64_t> head_{0};
  alignas(128) std::atomic<std::uint64_t> tail_{0};
  alignas(128) std::atomic<bool> producer_done_{false};
  alignas(128) std::atomic<bool> closed_{false};
  alignas(128) SleepFlag producer_sleep_;
  alignas(128) SleepFlag consumer_sleep_;
  alignas(128) std::array<Slot, SlotCount> slots_{};
};

}  // namespace jolvan
