/*
 * Runs a caller-given check on a background thread at a fixed interval until cancelled, and
 * derives that interval from the app configuration. Start and Stop share the thread and its cancel
 * function under mu_; the loop thread only calls check_ and waits on its own context.
 */
#include "core/watcher.h"

#include <limits>

#include "base/format.h"
#include "base/log.h"

namespace core {

std::chrono::nanoseconds GetConfigRefreshInterval(const config::AppConfig& app_config) {
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  int64_t m = app_config.ConfigRefreshIntervalMinutes;
  if (m <= 0) return minutes(720);
  // The largest minute count a nanosecond duration can hold, about 153,722,867; a larger setting
  // falls back to one minute instead of overflowing.
  constexpr int64_t kMaxMinutes = std::numeric_limits<nanoseconds::rep>::max() / nanoseconds(minutes(1)).count();
  if (m > kMaxMinutes) return minutes(1);
  return minutes(m);
}

void ConfigWatcher::Start(const base::Context& ctx, bool enabled, std::chrono::nanoseconds interval,
                          std::chrono::nanoseconds first_check_delay) {
  if (!enabled) {
    base::log::Printf("[watcher] AWG config watcher disabled via remote config");
    return;
  }
  base::log::Printf("[watcher] AWG config watcher started interval=%s", base::FormatDuration(interval));
  auto [loop_ctx, cancel] = base::Context::WithCancel(ctx);
  base::MutexLock lk(mu_);
  if (thread_.joinable()) return;
  cancel_ = std::move(cancel);
  thread_ = std::thread([this, loop_ctx = loop_ctx, interval, first_check_delay] { PollAWGConfig(loop_ctx, interval, first_check_delay); });
}

void ConfigWatcher::Stop() {
  std::thread thread;
  {
    base::MutexLock lk(mu_);
    if (cancel_) cancel_();
    thread = std::move(thread_);
  }
  // Joined outside the lock so that a Start or Stop on another thread does not wait for a check
  // under way; thread_ is left empty, so a later Start can run the loop again.
  if (thread.joinable()) thread.join();
}

void ConfigWatcher::PollAWGConfig(base::Context ctx, std::chrono::nanoseconds interval, std::chrono::nanoseconds first_check_delay) {
  auto stopping = [] { base::log::Printf("[watcher] AWG config watcher stopping"); };
  if (ctx.WaitFor(first_check_delay)) return stopping();
  check_();
  // Ticks keep their phase from the end of the first check; missed ticks collapse into one.
  auto next = base::Clock::now() + interval;
  while (!ctx.WaitUntil(next)) {
    check_();
    next += interval;
    // Example: with a 10-minute interval, the tick at 10 runs a check that ends at 35; next
    // becomes 20, is raised to 35, so one check runs at once and then next is 45.
    if (auto now = base::Clock::now(); next < now) next = now;
  }
  stopping();
}

}  // namespace core
