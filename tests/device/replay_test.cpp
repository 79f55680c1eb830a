/*
 * Drives ReplayFilter::ValidateCounter through short tables of counters, each run on a fresh
 * filter and checked step by step against whether it must be accepted, then through a long run
 * that accepts every counter once and refuses a replay three behind. The tables cover duplicates,
 * reordering inside the window, the window's edge, far jumps, reuse of a ring slot one lap later,
 * block boundaries and the message limit.
 */
#include "device/replay.h"

#include <gtest/gtest.h>

#include "device/messages.h"

namespace device {
namespace {

// The window size in counters; a counter exactly this far behind the highest seen is still
// accepted, and one further is refused.
constexpr uint64_t W = ReplayFilter::kWindowSize;

struct Step {
  uint64_t counter;
  bool accepted;
};

// Each case is a sequence applied to one fresh filter.
struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(ReplayFilterTest, CounterSequences) {
  const Case cases[] = {
      {"first and duplicates", {{0, true}, {0, false}, {1, true}, {1, false}, {0, false}}},
      {"reordered inside the window", {{10, true}, {5, true}, {7, true}, {5, false}, {11, true}, {6, true}}},
      {"window edge", {{W + 100, true}, {100, true}, {99, false}, {100, false}, {W + 99, true}}},
      {"far jump forgets everything behind", {{5, true}, {5 + 10 * 2048, true}, {5, false}, {6 + 10 * 2048, true}}},
      {"same ring slot one lap later", {{64, true}, {64 + 2048, true}, {64 + 2048 - W, true}, {64, false}}},
      {"block boundary", {{63, true}, {64, true}, {127, true}, {128, true}, {63, false}, {62, true}}},
      {"limit", {{kRejectAfterMessages - 1, true}, {kRejectAfterMessages, false}, {UINT64_MAX, false}}},
  };
  // A new filter per case keeps the cases independent.
  for (const auto& c : cases) {
    ReplayFilter f;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      EXPECT_EQ(f.ValidateCounter(s.counter, kRejectAfterMessages), s.accepted) << c.name << " step " << i;
    }
  }
}

TEST(ReplayFilterTest, EveryCounterOnceAcrossManyLaps) {
  ReplayFilter f;
  // 20000 counters run past the window many times, so stale state after wrapping would show up as
  // a wrongly refused new counter or a wrongly accepted replay.
  for (uint64_t c = 0; c < 20000; ++c) {
    ASSERT_TRUE(f.ValidateCounter(c, kRejectAfterMessages)) << c;
    if (c >= 3) {
      ASSERT_FALSE(f.ValidateCounter(c - 3, kRejectAfterMessages)) << c;
    }
  }
  // After Reset, counter 0 counts as new again.
  f.Reset();
  EXPECT_TRUE(f.ValidateCounter(0, kRejectAfterMessages));
}

}  // namespace
}  // namespace device
