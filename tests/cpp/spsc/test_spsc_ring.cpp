// The single-producer single-consumer ring: ordering, integrity under contention, and the
// done and closed protocol that ends a transfer.
#include "spsc/spsc_ring.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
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

}  // namespace
}  // namespace jolvan
