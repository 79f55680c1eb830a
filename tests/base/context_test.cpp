/*
 * Tests of base::Context cancellation trees. They cover cancel functions, deadlines from
 * WithTimeout and WithDeadline, OnDone registrations, and the text that each kind of ending leaves
 * in Err().
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Cancelling reaches descendants only, never the parent or siblings, and the Background root stays
// not done.
TEST(Context, CancelPropagatesToChildrenOnly) {
  auto [parent, cancel_parent] = base::Context::WithCancel(base::Context::Background());
  auto [child, cancel_child] = base::Context::WithCancel(parent);
  auto [sibling, cancel_sibling] = base::Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  EXPECT_TRUE(sibling.Done());
  EXPECT_EQ(sibling.Err().message(), "context canceled");
  EXPECT_TRUE(base::errors::Is(sibling.Err(), base::errors::Canceled()));
  EXPECT_FALSE(base::Context::Background().Done());
}

TEST(Context, DeadlineFiresCallbacksAndWakesWaiters) {
  auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 50ms);
  std::atomic<bool> fired{false};
  // The registration is held for the whole test. Dropping it would unregister the callback, as the
  // next test shows.
  auto reg = ctx.OnDone([&] { fired = true; });
  auto start = base::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_LT(base::Clock::now() - start, 4s);
  // Waiters wake first; the callbacks run right after, on the timer's thread.
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(fired);
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  // Children inherit the earlier deadline; an expired one is done at once.
  auto [late, c2] = base::Context::WithTimeout(ctx, 1h);
  EXPECT_TRUE(late.Done());
  auto [past, c3] = base::Context::WithDeadline(base::Context::Background(), base::Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  cancel();  // a no-op after the deadline: the error stays
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
}

// A callback whose registration is destroyed before cancel never runs. One registered on a context
// that is already done runs before OnDone returns.
TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  bool ran = false;
  {
    auto reg = ctx.OnDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
  bool late = false;
  auto reg = ctx.OnDone([&] { late = true; });
  EXPECT_TRUE(late);
}

}  // namespace
