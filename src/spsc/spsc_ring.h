// A bounded lock-free ring that hands fixed-size slots from exactly one producer thread to
// exactly one consumer thread. Neither side sleeps: a full or empty ring is waited out by
// spinning with the processor's pause hint.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>

namespace jolvan {

// Tells the processor that the thread is spinning, so a sibling hyper-thread gets the core.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One wait of a spinning side. The first waits only pause; after that each wait also offers
// the processor to another thread, so that on a machine with more busy threads than cores the
// other side of the ring gets to run instead of waiting for this thread's time slice to end.
class SpinWait {
 public:
  void wait() {
    spin_pause();
    if (spins_ < kPausesBeforeYield) {
      ++spins_;
    } else {
      std::this_thread::yield();
    }
  }
  void reset() { spins_ = 0; }

 private:
  static constexpr unsigned kPausesBeforeYield = 256;
  unsigned spins_ = 0;
};

// `Slot` is copied in and out whole; `SlotCount` must be a power of two.
//
// Head counts the slots the producer has published and tail the slots the consumer has taken;
// slot i lives at index i % SlotCount. The producer's copy into a slot happens before its
// release store of head, and the consumer's acquire load of head happens before it reads the
// slot; the consumer's release store of tail lets the producer reuse the slot. Head, tail and
// the two flags each sit on their own 128-byte line so the two threads never write one line.
template <typename Slot, std::size_t SlotCount = 8>
class SpscRing {
  static_assert(SlotCount > 0 && (SlotCount & (SlotCount - 1)) == 0,
                "the slot count must be a power of two");

 public:
  static constexpr std::size_t kSlotCount = SlotCount;
  static constexpr std::uint64_t kIndexMask = SlotCount - 1;

  // Producer side. Copies `slot` into the ring, waiting while it is full. Returns false when
  // the ring was full and the consumer had closed it: the slot is then dropped.
  bool publish(const Slot& slot) {
    const std::uint64_t head = head_.load(std::memory_order_relaxed);
    SpinWait spin;
    for (;;) {
      const std::uint64_t tail = tail_.load(std::memory_order_acquire);
      if (head - tail < SlotCount) {
        slots_[head & kIndexMask] = slot;
        head_.store(head + 1, std::memory_order_release);
        return true;
      }
      if (closed_.load(std::memory_order_acquire)) return false;
      spin.wait();
    }
  }

  // Producer side. Says that everything has been published (or that the producer gave up).
  void finish_producing() {
    producer_done_.store(true, std::memory_order_release);
    closed_.store(true, std::memory_order_release);
  }

  // Consumer side. Copies the oldest unread slot into `out`, waiting while the ring is empty
  // and the producer is still at work. Returns false once the producer is done (or the ring
  // closed) and every published slot has been taken.
  bool take(Slot& out) {
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    SpinWait spin;
    for (;;) {
      if (head_.load(std::memory_order_acquire) != tail) {
        out = slots_[tail & kIndexMask];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
      }
      if (producer_done_.load(std::memory_order_acquire) ||
          closed_.load(std::memory_order_acquire)) {
        // The flags are stored after the last publication, so one more look at head settles
        // whether a slot slipped in between the two loads.
        if (head_.load(std::memory_order_acquire) == tail) return false;
        continue;
      }
      spin.wait();
    }
  }

  // Consumer side. Closes the ring so that a producer waiting on a full ring drops its slot
  // instead of waiting for a consumer that will not come back.
  void close() { closed_.store(true, std::memory_order_release); }

  std::uint64_t published() const { return head_.load(std::memory_order_acquire); }
  std::uint64_t consumed() const { return tail_.load(std::memory_order_acquire); }

 private:
  alignas(128) std::atomic<std::uint64_t> head_{0};
  alignas(128) std::atomic<std::uint64_t> tail_{0};
  alignas(128) std::atomic<bool> producer_done_{false};
  alignas(128) std::atomic<bool> closed_{false};
  alignas(128) std::array<Slot, SlotCount> slots_{};
};

}  // namespace jolvan
