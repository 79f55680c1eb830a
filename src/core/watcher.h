// The configuration watcher's loop: the first check 5 seconds after start, then one check per
// interval until the context ends or Stop is called. Checks run on the loop's own thread, so they
// never overlap; a tick that falls due during a check runs right after it (at most one).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "core/config/config.h"

namespace core {

inline constexpr std::chrono::seconds kFirstConfigCheckDelay{5};

// The check interval: the configured minutes (at least 1, and 1 when the minutes overflow a
// duration), or 12 hours when the setting is zero or less.
std::chrono::nanoseconds GetConfigRefreshInterval(const config::AppConfig& app_config);

class ConfigWatcher {
 public:
  explicit ConfigWatcher(std::function<void()> check) : check_(std::move(check)) {}
  ~ConfigWatcher() { Stop(); }
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  // Logs the start (or that the watcher is disabled and does nothing else) and starts the loop on
  // its own thread.
  void Start(const base::Context& ctx, bool enabled, std::chrono::nanoseconds interval,
             std::chrono::nanoseconds first_check_delay = kFirstConfigCheckDelay) EXCLUDES(mu_);
  // Ends the loop (after a check under way) and waits for its thread.
  void Stop() EXCLUDES(mu_);

 private:
  void PollAWGConfig(base::Context ctx, std::chrono::nanoseconds interval, std::chrono::nanoseconds first_check_delay);

  std::function<void()> check_;
  base::Mutex mu_;
  std::function<void()> cancel_ GUARDED_BY(mu_);
  std::thread thread_ GUARDED_BY(mu_);
};

}  // namespace core
