// The tunnel runner: runs one tunnel service body on a thread of its own, and stops it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tunnelservice/service.h"

namespace tunnelservice {

inline constexpr std::chrono::seconds kStopRequestLimit{2};
inline constexpr std::chrono::seconds kStopWaitLimit{2};

// The runner's exit error: the code the body ended with. The error's text is that code's service
// error text ("Unable to create Wintun interface").
struct ExitCode {
  uint32_t code = 0;
};

// The process has CAP_NET_ADMIN in its effective set (a tunnel needs it for the TUN interface,
// routes and addresses).
bool IsElevated();

// What the AWG manager drives: one tunnel body, started once, in this process or elsewhere.
class Runner {
 public:
  virtual ~Runner() = default;
  // Starts the body and returns at once: "tunnel is already running", "administrator privileges
  // required", or success. Start-up failures come later, as the exit error.
  virtual base::Error Start() = 0;
  // Asks the body to stop (at most 2 s to take the request) and waits at most 2 s for it to end:
  // "tunnel stop request timed out", "tunnel stop timed out", the exit error, or success.
  virtual base::Error Stop() = 0;
  virtual bool IsRunning() = 0;
  // Blocks until the body has ended, then takes the queued exit error (success when none).
  virtual base::Error Wait() = 0;
  // Waits at most `timeout` for the body's end; true when it has ended.
  virtual bool WaitDone(std::chrono::milliseconds timeout) = 0;
  // Waits at most `timeout` until the body has created the TUN interface or has ended; true when
  // the interface was created.
  virtual bool WaitAdapter(std::chrono::milliseconds timeout) = 0;
  // Takes the queued exit error without waiting.
  virtual base::Error TakeExitError() = 0;
};

// The runner of a body in this process.
class TunnelManager : public Runner {
 public:
  // NewTunnelManager: a runner for one start, not running yet.
  TunnelManager(std::string conf_string, std::string tunnel_name);
  ~TunnelManager() override;
  TunnelManager(const TunnelManager&) = delete;
  TunnelManager& operator=(const TunnelManager&) = delete;

  base::Error Start() override;
  base::Error Stop() override;
  bool IsRunning() override;
  base::Error Wait() override;
  bool WaitDone(std::chrono::milliseconds timeout) override;
  bool WaitAdapter(std::chrono::milliseconds timeout) override;
  base::Error TakeExitError() override;

  const std::string& tunnel_name() const { return tunnelName_; }

 private:
  // Shared with the body's thread, which may outlive the runner after a timed-out stop.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;  // guarded by mu
    int wg = 0;            // guarded by mu: 1 while the body's thread runs
    bool adapter = false;  // guarded by mu: the body has created the TUN interface
    std::optional<base::Error> errChan;  // guarded by mu: the exit-error queue, capacity 1
    std::shared_ptr<RequestQueue> requests;  // guarded by mu
    std::shared_ptr<StatusQueue> changes;    // guarded by mu
    std::shared_ptr<tunnelServiceImpl> service;  // guarded by mu
  };

  std::string tunnelName_;
  std::string confString_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<Shared> s_;
};

}  // namespace tunnelservice
