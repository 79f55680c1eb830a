// The configuration watcher's loop: its interval rule and log lines, the first check after the
// start delay, checks that never overlap, and a prompt end.
#include "core/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

#include "core/child_process.h"

namespace core {
namespace {

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::Not;

// A configured interval of at least one minute is used as given, and zero or a negative value
// gives twelve hours. A minute count too large for a nanosecond duration falls back to one minute:
// 153722867 minutes fits in int64 nanoseconds, but 153722868 does not.
TEST(ConfigWatcherInterval, ConfiguredMinutesAtLeastOneElseTwelveHours) {
  struct Row {
    int64_t minutes;
    std::chrono::nanoseconds want;
  };
  for (const Row& r : {Row{30, 30min}, Row{1, 1min}, Row{0, 720min}, Row{-5, 720min},
                       Row{std::numeric_limits<int64_t>::max(), 1min}, Row{153722867, 153722867min}, Row{153722868, 1min}}) {
    SCOPED_TRACE(r.minutes);
    config::AppConfig cfg;
    cfg.ConfigRefreshIntervalMinutes = r.minutes;
    EXPECT_EQ(GetConfigRefreshInterval(cfg), r.want);
  }
}

TEST(ConfigWatcher, DisabledLogsOnceAndNeverChecks) {
  testing_support::LogCapture log;
  std::atomic<int> checks{0};
  ConfigWatcher watcher([&] { ++checks; });
  // Start takes the context, the enabled flag, the interval and the first-check delay. When
  // disabled, the watcher only logs and never checks.
  watcher.Start(base::Context::Background(), false, 1min, 1ms);
  std::this_thread::sleep_for(100ms);
  watcher.Stop();
  EXPECT_EQ(checks, 0);
  EXPECT_THAT(log.Text(), HasSubstr("[watcher] AWG config watcher disabled via remote config"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("started")));
}

TEST(ConfigWatcher, StartLineShowsTheIntervalAndStopEndsAWaitPromptly) {
  // Durations are logged in hours, minutes and seconds, so 720 minutes shows as 12h0m0s.
  for (auto [interval, text] : {std::pair{30min, "interval=30m0s"}, std::pair{720min, "interval=12h0m0s"}}) {
    testing_support::LogCapture log;
    std::atomic<int> checks{0};
    ConfigWatcher watcher([&] { ++checks; });
    watcher.Start(base::Context::Background(), true, interval, 1ms);
    // Waits up to five seconds for the first check, which is due after 1ms. Stop then lands inside
    // the long interval wait and must return with no second check.
    for (int i = 0; i < 500 && checks == 0; ++i) std::this_thread::sleep_for(10ms);
    watcher.Stop();  // inside the interval's wait
    EXPECT_EQ(checks, 1);
    EXPECT_THAT(log.Text(), HasSubstr(std::string("[watcher] AWG config watcher started ") + text));
    EXPECT_THAT(log.Text(), HasSubstr("[watcher] AWG config watcher stopping"));
  }
}

TEST(ConfigWatcher, TheShellContextEndingStopsItBeforeTheFirstCheck) {
  testing_support::LogCapture log;
  std::atomic<int> checks{0};
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ConfigWatcher watcher([&] { ++checks; });
  watcher.Start(ctx, true, 1min, kFirstConfigCheckDelay);
  // Cancelling at once ends the watcher during the start delay.
  cancel();
  for (int i = 0; i < 500 && log.Text().find("stopping") == std::string::npos; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_THAT(log.Text(), HasSubstr("[watcher] AWG config watcher stopping"));
  // Stop must still return after the loop has ended on its own.
  watcher.Stop();
  EXPECT_EQ(checks, 0);
}

TEST(ConfigWatcher, FirstCheckAfterTheDelayThenEachIntervalWithoutOverlap) {
  std::atomic<int> running{0}, most{0}, checks{0};
  std::vector<base::Clock::time_point> starts;
  std::mutex mu;
  // Each check takes longer than the interval: due ticks collapse into one that runs right after.
  ConfigWatcher watcher([&] {
    // running counts the checks in progress, and most keeps the highest count, which must stay 1.
    int now = ++running;
    most = std::max(most.load(), now);
    {
      std::lock_guard lk(mu);
      starts.push_back(base::Clock::now());
    }
    // The first check is quick, so the gap to the second shows the interval; later checks take
    // 120ms, more than the 50ms interval.
    std::this_thread::sleep_for(checks == 0 ? 1ms : 120ms);
    ++checks;
    --running;
  });
  auto begun = base::Clock::now();
  watcher.Start(base::Context::Background(), true, 50ms, 300ms);
  for (int i = 0; i < 500 && checks < 4; ++i) std::this_thread::sleep_for(10ms);
  watcher.Stop();
  EXPECT_EQ(most, 1);
  std::lock_guard lk(mu);
  ASSERT_GE(starts.size(), 4u);
  // The first check waits out the 300ms start delay.
  EXPECT_GE(starts[0] - begun, 300ms);
  EXPECT_GE(starts[1] - starts[0], 50ms);  // one interval after the first check ended
  // With 120ms checks against a 50ms interval, each start comes at least one check's length after
  // the one before.
  for (size_t i = 2; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 120ms);  // never before the last ended
}

}  // namespace
}  // namespace core
