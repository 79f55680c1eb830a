/*
 * Runs a tunnel service body on a detached thread and stops it through the body's request queue.
 * Start checks the run state, the capability and RunState::Begin under the mutex, then gives the
 * thread shared pointers to the run state, service and queues, so the body can finish even after
 * the manager is gone. Stop cancels the context, sends a stop request and waits for the run state
 * to report the end.
 */
#include "tunnelservice/tunnel_manager.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "base/format.h"

namespace tunnelservice {

bool IsElevated() {
  __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  // Reads this thread's capability sets; a failing call counts as not elevated.
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

base::Error ExitCodeError(uint32_t code) {
  // The text is the code's service text; the code itself travels as payload.
  return base::Error::WithPayload(std::string(ServiceErrorText(code)), ExitCode{code});
}

TunnelManager::TunnelManager(std::string conf_string, std::string tunnel_name)
    : tunnelName_(std::move(tunnel_name)), confString_(std::move(conf_string)) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
}

TunnelManager::~TunnelManager() { cancel_(); }

base::Error TunnelManager::Start() {
  std::lock_guard lk(mu_);
  if (state_->IsRunning()) return base::errors::New("tunnel is already running");
  if (!IsElevated()) return base::errors::New("administrator privileges required");
  if (!state_->Begin()) return base::errors::New("tunnel is already running");
  // Holds only a weak pointer, so the callback does nothing once the run state is gone.
  auto service = std::make_shared<tunnelServiceImpl>(confString_, tunnelName_, [weak = std::weak_ptr<RunState>(state_)] {
    if (auto state = weak.lock()) state->AdapterCreated();
  });
  auto changes = std::make_shared<StatusQueue>(kQueueCapacity);
  requests_ = std::make_shared<RequestQueue>(kQueueCapacity);
  std::thread([state = state_, service, requests = requests_, changes] {
    auto [specific, code] = service->Execute({}, *requests, *changes);
    (void)specific;
    // Only a non-zero code becomes an exit error; code 0 ends the run with success.
    state->End(code != 0 ? std::optional<base::Error>(ExitCodeError(code)) : std::nullopt);
  }).detach();
  return {};
}

base::Error TunnelManager::Stop() {
  std::shared_ptr<RequestQueue> requests;
  {
    std::lock_guard lk(mu_);
    if (!state_->IsRunning()) return {};
    // Cancelled under the lock; the queue pointer is copied so the send and the wait happen
    // without holding mu_.
    cancel_();
    requests = requests_;
  }
  if (requests) {
    ChangeRequest req;
    req.cmd = static_cast<uint32_t>(Cmd::kStop);
    req.current_status = Status{State::kRunning, kAcceptStop | kAcceptShutdown};
    // The body must take the request within kStopRequestLimit; then AwaitStop waits up to
    // kStopWaitLimit for the end.
    if (!requests->SendFor(req, kStopRequestLimit)) return base::errors::New("tunnel stop request timed out");
  }
  return state_->AwaitStop(kStopWaitLimit);
}

}  // namespace tunnelservice
