// The tunnel runner: runs one tunnel service body on a thread of its own, and stops it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "tunnelservice/run_state.h"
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

// The exit error of a body that ended with `code`.
base::Error ExitCodeError(uint32_t code);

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
  bool IsRunning() { return state_->IsRunning(); }
  // Blocks until the body has ended, then takes the queued exit error (success when none).
  base::Error Wait() { return state_->Wait(); }
  // Waits at most `timeout` for the body's end; true when it has ended.
  bool WaitDone(std::chrono::milliseconds timeout) { return state_->WaitDone(timeout); }
  // Waits at most `timeout` until the body has created the TUN interface or has ended; true when
  // the interface was created.
  bool WaitAdapter(std::chrono::milliseconds timeout) { return state_->WaitAdapter(timeout); }
  // Takes the queued exit error without waiting.
  base::Error TakeExitError() { return state_->TakeExitError(); }

 protected:
  // Shared with whatever ends the run, which may outlive the runner after a timed-out stop.
  std::shared_ptr<RunState> state_ = std::make_shared<RunState>();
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

  const std::string& tunnel_name() const { return tunnelName_; }

 private:
  std::string tunnelName_;
  std::string confString_;
  base::Context ctx_;
  std::function<void()> cancel_;
  std::mutex mu_;
  std::shared_ptr<RequestQueue> requests_;  // guarded by mu_: the running body's
};

}  // namespace tunnelservice
