// The program's side of the tunnel helper: starts the helper with one end of a socket pair it
// inherits (no path anyone could connect to) and drives it. HelperRunner stands in for the
// in-process tunnel runner, HelperProxyCore for the in-process VLESS core; what the managers
// report (states, messages, interface index, log lines) is the same either way.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/result.h"
#include "tunnelhelper/protocol.h"
#include "tunnelservice/tunnel_manager.h"
#include "vless/core/log_hub.h"
#include "vless/proxy_core.h"

namespace tunnelhelper {

// A tunnel can be brought up: this process holds CAP_NET_ADMIN, or a usable helper exists.
// `why` (may be null) receives the reason when neither holds.
bool IsElevated(std::string* why = nullptr);

// The runner for one tunnel start: in this process when it holds CAP_NET_ADMIN, else in a helper.
std::shared_ptr<tunnelservice::Runner> NewRunner(std::string config, std::string tunnel_name);

// One started helper process and its socket.
class HelperConnection {
 public:
  // Starts the helper at `path` and waits for its hello. Events other than results go to
  // `on_event` on the connection's reader thread; `on_end` runs there once the helper has gone,
  // told whether this side had closed the connection first.
  static base::Result<std::shared_ptr<HelperConnection>> Start(const std::string& path,
                                                               std::function<void(const Event&)> on_event,
                                                               std::function<void(bool closed)> on_end);
  // Closes, and waits for the helper to end.
  ~HelperConnection();
  HelperConnection(const HelperConnection&) = delete;
  HelperConnection& operator=(const HelperConnection&) = delete;

  // Sends the configuration in parts, then the start command; answers the helper's result text
  // (empty on success) or an error when the helper did not answer within `limit`.
  base::Result<std::string> Call(const std::string& config, const std::string& command, std::chrono::milliseconds limit);
  // Closes this side's writing: the helper stops what it runs and ends.
  void Close();
  bool ended();

 private:
  HelperConnection(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  void ReadLoop(std::function<void(const Event&)> on_event, std::function<void(bool closed)> on_end);

  int fd_;
  const pid_t pid_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> hello_;    // guarded by mu_
  std::deque<std::string> results_;     // guarded by mu_
  bool ended_ = false;                  // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  std::thread reader_;
};

// A helper that ended without being asked (killed) may have left its tunnel's changes behind: a new
// one, started and closed at once, undoes them from the journal (on a thread of its own).
void RestoreThroughNewHelper(const std::string& path);

// Writes a log line of the helper into this program's log, taking over the helper's log prefix
// (as the in-process tunnel sets it for the whole process).
void ForwardLogLine(const Event& e);

// At the program's start: what a tunnel of an earlier run left in the journals (a program killed
// while connected, or with it its helper) is undone: in this process when it has CAP_NET_ADMIN,
// else through a new tunnel helper, which replays its journals as it starts, when they hold
// anything. Returns when that is done.
void UndoLeftoverTunnels();

// The tunnel runner in a helper process (one start).
class HelperRunner : public tunnelservice::Runner {
 public:
  HelperRunner(std::string config, std::string tunnel_name);
  ~HelperRunner() override;

  base::Error Start() override;
  base::Error Stop() override;

 private:
  std::string config_;
  std::string tunnelName_;
  std::atomic<bool> started_{false};
  std::shared_ptr<HelperConnection> conn_;
};

// The VLESS core in a helper process: each ParseAndApply after a Shutdown starts a new helper.
class HelperProxyCore : public vless::ProxyCore {
 public:
  HelperProxyCore() = default;
  ~HelperProxyCore() override;

  void SetHomeDir(const std::string& dir) override;
  base::Error ParseAndApply(std::string_view config) override;
  void Shutdown() override;
  void ResetTunSettings() override {}
  std::unique_ptr<vless::LogSubscription> SubscribeLogs() override { return logs_.Subscribe(); }

 private:
  std::mutex mu_;  // serialises apply and shut-down
  std::shared_ptr<HelperConnection> conn_;
  vless::core::LogHub logs_;
};

}  // namespace tunnelhelper
