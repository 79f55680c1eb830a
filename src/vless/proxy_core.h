// The seam between the VLESS manager and a proxy core: the five operations the manager uses.
// Any engine that provides them can run behind the manager.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vless {

// Levels of the proxy core's log events: 0 debug, 1 info, 2 warning, 3 error, 4 silent.
enum LogLevel : int { kLogDebug = 0, kLogInfo = 1, kLogWarning = 2, kLogError = 3, kLogSilent = 4 };

struct LogEvent {
  int level = kLogInfo;
  std::string text;
};

// One subscriber's stream of log events.
class LogSubscription {
 public:
  virtual ~LogSubscription() = default;
  // Blocks for the next event; nullopt once the stream has ended (unsubscribed) and the events
  // published before that were handed out.
  virtual std::optional<LogEvent> Next() = 0;
  // Ends the stream (no new events). Safe to call from any thread, more than once.
  virtual void Unsubscribe() = 0;
};

class ProxyCore {
 public:
  virtual ~ProxyCore() = default;
  // Where the core keeps its data files (process-wide for the core).
  virtual void SetHomeDir(const std::string& dir) = 0;
  // Parses the configuration (JSON text) and applies it, replacing a running one. In TUN mode the
  // adapter named by tun.device is created and the system's traffic routed through it; the core
  // then runs on threads of its own until Shutdown. An invalid configuration is an error.
  virtual base::Error ParseAndApply(std::string_view config) = 0;
  // Stops everything the configuration started (the adapter goes away) and logs that it did.
  virtual void Shutdown() = 0;
  // Forgets the TUN settings of the previous start, so the next one creates the adapter anew.
  virtual void ResetTunSettings() = 0;
  // A stream of every log event from now on.
  virtual std::unique_ptr<LogSubscription> SubscribeLogs() = 0;
};

}  // namespace vless
