// The single-producer single-consumer ring: ordering, integrity under contention, and the
// done and closed protocol that ends a transfer.
#include "spsc/spsc_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <atomic>
#include <chrono>
#include <memory>
#include <sched.h>
#include <thread>
#include <vector>

namespace jolvan {
namespace {

// A slot large enough that a torn copy (reading while the producer writes) would show as a
// mismatch between the words.
struct TestSlot {
  std::uint64_t sequence = 0;
  std::array<std::uint64_t, 47> payload{};
};

std::uint64_t mix(std::uint64_t x, std::uint64_t k) {
  x ^= k * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  return x ^ (x >> 29);
}

TestSlot make_slot(std::uint64_t sequence) {
  TestSlot slot;
  slot.sequence = sequence;
  for (std::size_t k = 0; k < slot.payload.size(); ++k) slot.payload[k] = mix(sequence, k);
  return slot;
}

bool slot_is_intact(const TestSlot& slot) {
  for (std::size_t k = 0; k < slot.payload.size(); ++k) {
    if (slot.payload[k] != mix(slot.sequence, k)) return false;
  }
  return true;
}

TEST(SpscRing, LinesAreSeparated) {
  EXPECT_GE(alignof(SpscRing<TestSlot>), 128u);
  EXPECT_GE(sizeof(SpscRing<TestSlot>), 4 * 128 + 8 * sizeof(TestSlot));
}

TEST(SpscRing, FillsToCapacityWithoutWaitingAndDrainsInOrder) {
  SpscRing<TestSlot> ring;
  for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(ring.publish(make_slot(i)));
  EXPECT_EQ(ring.published(), 8u);
  ring.finish_producing();
  TestSlot out;
  for (std::uint64_t i = 0; i < 8; ++i) {
    ASSERT_TRUE(ring.take(out));
    EXPECT_EQ(out.sequence, i);
    EXPECT_TRUE(slot_is_intact(out));
  }
  EXPECT_FALSE(ring.take(out));
  EXPECT_FALSE(ring.take(out));  // stays drained
  EXPECT_EQ(ring.consumed(), 8u);
}

TEST(SpscRing, EmptyRingEndsAtOnceWhenProducerIsDone) {
  SpscRing<TestSlot> ring;
  ring.finish_producing();
  TestSlot out;
  EXPECT_FALSE(ring.take(out));
}

TEST(SpscRing, FullClosedRingDropsTheSlotInsteadOfWaiting) {
  SpscRing<TestSlot> ring;
  for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(ring.publish(make_slot(i)));
  ring.close();
  EXPECT_FALSE(ring.publish(make_slot(8)));
  EXPECT_EQ(ring.published(), 8u);
}

TEST(SpscRing, ClosingReleasesAProducerWaitingOnAFullRing) {
  SpscRing<TestSlot> ring;
  for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(ring.publish(make_slot(i)));
  bool published = true;
  std::thread producer([&] { published = ring.publish(make_slot(8)); });
  ring.close();
  producer.join();
  EXPECT_FALSE(published);
}

// The producer runs ahead and waits on a full ring many times; the consumer checks order and
// that no slot was read half-written.
TEST(SpscRing, StressTransfersEverySlotIntactAndInOrder) {
  constexpr std::uint64_t kSlots = 200'000;
  auto ring = std::make_unique<SpscRing<TestSlot>>();
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kSlots; ++i) {
      if (!ring->publish(make_slot(i))) return;
    }
    ring->finish_producing();
  });
  std::uint64_t expected = 0;
  std::uint64_t torn = 0;
  TestSlot out;
  while (ring->take(out)) {
    if (out.sequence != expected) break;
    if (!slot_is_intact(out)) ++torn;
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, kSlots);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(ring->published(), kSlots);
  EXPECT_EQ(ring->consumed(), kSlots);
}

// Slots written in place (claim, commit) and read in place (peek, release): a slot being read
// is not handed back to the producer until it is released, so it is never overwritten while
// the consumer still reads it.
TEST(SpscRing, InPlaceSlotsStayIntactUntilReleased) {
  constexpr std::uint64_t kSlots = 100'000;
  auto ring = std::make_unique<SpscRing<TestSlot>>();
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < kSlots; ++i) {
      TestSlot* slot = ring->claim();
      if (slot == nullptr) return;
      *slot = make_slot(i);
      ring->commit();
    }
    ring->finish_producing();
  });
  std::uint64_t expected = 0;
  std::uint64_t torn = 0;
  while (const TestSlot* slot = ring->peek()) {
    if (slot->sequence != expected) break;
    // Read the slot twice, a while apart: a producer that reused it early would show.
    if (!slot_is_intact(*slot)) ++torn;
    for (int spin = 0; spin < 50; ++spin) spin_pause();
    if (slot->sequence != expected || !slot_is_intact(*slot)) ++torn;
    ring->release();
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, kSlots);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(ring->consumed(), kSlots);
}

TEST(SpscRing, ClaimOnAFullClosedRingGivesNoSlot) {
  SpscRing<TestSlot> ring;
  for (std::uint64_t i = 0; i < 8; ++i) {
    TestSlot* slot = ring.claim();
    ASSERT_NE(slot, nullptr);
    *slot = make_slot(i);
    ring.commit();
  }
  ring.close();
  EXPECT_EQ(ring.claim(), nullptr);
  EXPECT_EQ(ring.published(), 8u);
  // What was committed is still read, in order, before the end.
  for (std::uint64_t i = 0; i < 8; ++i) {
    const TestSlot* slot = ring.peek();
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->sequence, i);
    ring.release();
  }
  EXPECT_EQ(ring.peek(), nullptr);
}

// A consumer that stops early closes the ring; the producer must then finish without hanging.
TEST(SpscRing, ConsumerLeavingEarlyDoesNotStrandTheProducer) {
  auto ring = std::make_unique<SpscRing<TestSlot>>();
  std::uint64_t dropped = 0;
  std::thread producer([&] {
    for (std::uint64_t i = 0; i < 10'000; ++i) {
      if (!ring->publish(make_slot(i))) ++dropped;
    }
    ring->finish_producing();
  });
  TestSlot out;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(ring->take(out));
  ring->close();
  producer.join();
  EXPECT_EQ(ring->published() + dropped, 10'000u);
}

// Pins the calling thread to one processor; false when the system refuses.
bool pin_to_cpu(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

// The first processor this process may run on.
int first_allowed_cpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

// More busy threads than processors: both sides of the ring and three threads that never
// stop spinning share one processor. A side that waits by spinning holds that processor for
// whole time slices while the side it waits for cannot run, so this transfer took minutes;
// a side that sleeps lets it finish at once. Every slot must arrive once, whole and in order.
TEST(SpscRing, OversubscribedProcessorTransfersEverySlotInOrder) {
  constexpr std::uint64_t kSlots = 2'000;
  constexpr int kBusyThreads = 3;
  const int cpu = first_allowed_cpu();
  auto ring = std::make_unique<SpscRing<TestSlot>>();
  std::atomic<bool> stop_busy{false};
  std::vector<std::thread> busy;
  for (int i = 0; i < kBusyThreads; ++i) {
    busy.emplace_back([&] {
      pin_to_cpu(cpu);
      while (!stop_busy.load(std::memory_order_relaxed)) spin_pause();
    });
  }
  std::thread producer([&] {
    pin_to_cpu(cpu);
    for (std::uint64_t i = 0; i < kSlots; ++i) {
      if (!ring->publish(make_slot(i))) return;
    }
    ring->finish_producing();
  });
  std::uint64_t expected = 0;
  std::uint64_t torn = 0;
  std::thread consumer([&] {
    pin_to_cpu(cpu);
    TestSlot out;
    while (ring->take(out)) {
      if (out.sequence != expected) break;
      if (!slot_is_intact(out)) ++torn;
      ++expected;
    }
  });
  producer.join();
  consumer.join();
  stop_busy.store(true);
  for (std::thread& thread : busy) thread.join();
  EXPECT_EQ(expected, kSlots);
  EXPECT_EQ(torn, 0u);
  EXPECT_EQ(ring->published(), kSlots);
  EXPECT_EQ(ring->consumed(), kSlots);
}

// Waits until `side` has spun out its budget and gone to sleep on the ring. There is no way to
// see that from outside, so it waits long enough for any spin to end: without a wake-up from
// the call under test the side would then stay asleep and the test would hang.
void let_side_fall_asleep() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

TEST(SpscRing, ClosingWakesAProducerAsleepOnAFullRing) {
  SpscRing<TestSlot> ring;
  for (std::uint64_t i = 0; i < 8; ++i) ASSERT_TRUE(ring.publish(make_slot(i)));
  std::atomic<bool> returned{false};
  bool published = true;
  std::thread producer([&] {
    published = ring.publish(make_slot(8));
    returned.store(true);
  });
  let_side_fall_asleep();
  EXPECT_FALSE(returned.load());
  ring.close();
  producer.join();
  EXPECT_FALSE(published);
  EXPECT_EQ(ring.published(), 8u);
}

TEST(SpscRing, FinishingWakesAConsumerAsleepOnAnEmptyRing) {
  SpscRing<TestSlot> ring;
  std::atomic<bool> returned{false};
  bool took = true;
  std::thread consumer([&] {
    TestSlot out;
    took = ring.take(out);
    returned.store(true);
  });
  let_side_fall_asleep();
  EXPECT_FALSE(returned.load());
  ring.finish_producing();
  consumer.join();
  EXPECT_FALSE(took);
}

// A sleeping side is woken by the ordinary moves of the other side too: the consumer, asleep
// on an empty ring, once half the ring waits for it; the producer, asleep on a full ring, once
// half the ring is free again. Nothing is lost or reordered on the way.
TEST(SpscRing, PublishingAndTakingWakeASleepingSide) {
  using Ring = SpscRing<TestSlot>;
  Ring ring;
  std::uint64_t received = 0;
  bool in_order = true;
  std::thread consumer([&] {
    TestSlot out;
    while (ring.take(out)) {
      in_order = in_order && out.sequence == received && slot_is_intact(out);
      ++received;
    }
  });
  let_side_fall_asleep();
  for (std::uint64_t i = 0; i < Ring::kWakeAfter; ++i) ASSERT_TRUE(ring.publish(make_slot(i)));
  let_side_fall_asleep();
  for (std::uint64_t i = Ring::kWakeAfter; i < 3 * Ring::kSlotCount; ++i) {
    ASSERT_TRUE(ring.publish(make_slot(i)));
  }
  ring.finish_producing();
  consumer.join();
  EXPECT_EQ(received, 3 * Ring::kSlotCount);
  EXPECT_TRUE(in_order);

  Ring full;
  for (std::uint64_t i = 0; i < Ring::kSlotCount; ++i) ASSERT_TRUE(full.publish(make_slot(i)));
  bool published = false;
  std::thread producer([&] { published = full.publish(make_slot(Ring::kSlotCount)); });
  let_side_fall_asleep();
  TestSlot out;
  for (std::uint64_t i = 0; i < Ring::kWakeAfter; ++i) {
    ASSERT_TRUE(full.take(out));
    EXPECT_EQ(out.sequence, i);
  }
  producer.join();
  EXPECT_TRUE(published);
  full.finish_producing();
  std::uint64_t expected = Ring::kWakeAfter;
  while (full.take(out)) EXPECT_EQ(out.sequence, expected++);
  EXPECT_EQ(expected, Ring::kSlotCount + 1);
}

}  // namespace
}  // namespace jolvan
