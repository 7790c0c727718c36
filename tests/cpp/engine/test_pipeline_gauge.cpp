// When a pipelined scan stops handing buffers to a stage-1 thread and when it tries the
// thread again: fed with the timings a buffer's scan reports, as a loaded machine gives them.
#include "engine/pipeline_gauge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <vector>

namespace jolvan {
namespace {

using std::chrono::microseconds;

constexpr std::size_t kBuffer = 4 * 1024 * 1024;

// A threaded buffer whose walk spent `waited` of `elapsed` waiting for the stage-1 thread and
// `on_processor` of it on a processor (all of it when not given).
void threaded(PipelineGauge& gauge, long elapsed_us, long waited_us, std::size_t bytes = kBuffer,
              long on_processor_us = -1) {
  ASSERT_TRUE(gauge.use_thread());
  gauge.after_threaded(bytes, microseconds(elapsed_us), microseconds(waited_us),
                       microseconds(on_processor_us < 0 ? elapsed_us : on_processor_us));
}

// Scans inline buffers of `elapsed_us` each until the gauge tries the thread again; returns
// how many it took.
int inline_until_thread(PipelineGauge& gauge, long elapsed_us) {
  int count = 0;
  while (!gauge.use_thread()) {
    gauge.after_inline(kBuffer, microseconds(elapsed_us));
    ++count;
    if (count > 1000) break;
  }
  return count;
}

TEST(PipelineGauge, KeepsTheThreadWhileTheWalkerRarelyWaits) {
  PipelineGauge gauge;
  for (int i = 0; i < 100; ++i) threaded(gauge, 5000, 1000);  // waited a fifth of the time
  EXPECT_TRUE(gauge.use_thread());
  EXPECT_EQ(gauge.inline_buffers(), 0u);
}

// A walker that never waited for the ring, but was preempted for a third of the buffer (the
// stage-1 thread, or other busy threads, took its processor): the thread gives way too.
TEST(PipelineGauge, PreemptedWalkerCountsAsStarved) {
  PipelineGauge gauge;
  threaded(gauge, 9000, 0, kBuffer, 7500);  // off the processor for a sixth: fine
  EXPECT_TRUE(gauge.use_thread());
  threaded(gauge, 9000, 0, kBuffer, 6000);
  EXPECT_FALSE(gauge.use_thread());
  EXPECT_EQ(inline_until_thread(gauge, 7000), 4);
}

TEST(PipelineGauge, ShortBuffersAreNotJudged) {
  PipelineGauge gauge;
  threaded(gauge, 5000, 5000, PipelineGauge::kJudgedBytes - 1);
  EXPECT_TRUE(gauge.use_thread());
}

// Under load every try of the thread loses: the runs of inline buffers between the tries
// double up to the longest run, and so a loaded machine pays for few slow buffers.
TEST(PipelineGauge, StarvedThreadGivesWayForLongerAndLongerRuns) {
  PipelineGauge gauge;
  threaded(gauge, 20000, 15000);
  std::vector<int> runs;
  for (int i = 0; i < 7; ++i) {
    runs.push_back(inline_until_thread(gauge, 7000));
    threaded(gauge, 20000, 15000);
  }
  EXPECT_EQ(runs, (std::vector<int>{4, 8, 16, 16, 16, 16, 16}));
  EXPECT_FALSE(gauge.use_thread());
}

// Once the load is gone the thread's first good buffer keeps it, and a later starved buffer
// starts again from the shortest run.
TEST(PipelineGauge, ThreadComesBackWhenTheLoadGoes) {
  PipelineGauge gauge;
  threaded(gauge, 20000, 15000);
  EXPECT_EQ(inline_until_thread(gauge, 7000), 4);
  threaded(gauge, 20000, 15000);
  EXPECT_EQ(inline_until_thread(gauge, 7000), 8);
  for (int i = 0; i < 10; ++i) threaded(gauge, 5000, 100);
  EXPECT_TRUE(gauge.use_thread());
  threaded(gauge, 20000, 15000);
  EXPECT_EQ(inline_until_thread(gauge, 7000), 4);
}

// A walker that outruns the classifier waits much of the time, yet the two threads together
// still beat one thread doing both: the thread stays as long as its buffers are faster per
// byte than the last inline one.
TEST(PipelineGauge, WaitingWalkerKeepsAThreadThatStillPays) {
  PipelineGauge gauge;
  threaded(gauge, 5000, 3000);
  EXPECT_EQ(inline_until_thread(gauge, 7000), 4);
  for (int i = 0; i < 20; ++i) threaded(gauge, 5000, 3000);
  EXPECT_TRUE(gauge.use_thread());
  EXPECT_EQ(gauge.inline_buffers(), 4u);
  // Slower than the inline buffers now: the thread gives way again.
  threaded(gauge, 9000, 7000);
  EXPECT_FALSE(gauge.use_thread());
}

}  // namespace
}  // namespace jolvan
