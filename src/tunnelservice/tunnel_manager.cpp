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
  if (::syscall(SYS_capget, &hdr, data) != 0) return false;
  return (data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective & CAP_TO_MASK(CAP_NET_ADMIN)) != 0;
}

TunnelManager::TunnelManager(std::string conf_string, std::string tunnel_name)
    : tunnelName_(std::move(tunnel_name)), confString_(std::move(conf_string)), s_(std::make_shared<Shared>()) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(base::Context::Background());
}

TunnelManager::~TunnelManager() { cancel_(); }

base::Error TunnelManager::Start() {
  std::lock_guard lk(s_->mu);
  if (s_->running) return base::errors::New("tunnel is already running");
  if (!IsElevated()) return base::errors::New("administrator privileges required");
  s_->service = std::make_shared<tunnelServiceImpl>(confString_, tunnelName_, [weak = std::weak_ptr<Shared>(s_)] {
    if (auto s = weak.lock()) {
      std::lock_guard lk(s->mu);
      s->adapter = true;
      s->cv.notify_all();
    }
  });
  s_->changes = std::make_shared<StatusQueue>(kQueueCapacity);
  s_->requests = std::make_shared<RequestQueue>(kQueueCapacity);
  s_->running = true;
  s_->wg = 1;
  std::thread([s = s_, service = s_->service, requests = s_->requests, changes = s_->changes] {
    auto [specific, code] = service->Execute({}, *requests, *changes);
    (void)specific;
    std::lock_guard lk(s->mu);
    if (code != 0 && !s->errChan)
      s->errChan = base::Error::WithPayload(std::string(ServiceErrorText(code)), ExitCode{code});
    s->running = false;
    s->wg = 0;
    s->cv.notify_all();
  }).detach();
  return {};
}

base::Error TunnelManager::Stop() {
  std::shared_ptr<RequestQueue> requests;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->running) return {};
    cancel_();
    requests = s_->requests;
  }
  if (requests) {
    ChangeRequest req;
    req.cmd = static_cast<uint32_t>(Cmd::kStop);
    req.current_status = Status{State::kRunning, kAcceptStop | kAcceptShutdown};
    if (!requests->SendFor(req, kStopRequestLimit)) return base::errors::New("tunnel stop request timed out");
  }
  std::unique_lock lk(s_->mu);
  if (!s_->cv.wait_for(lk, kStopWaitLimit, [&] { return s_->wg == 0 || s_->errChan.has_value(); }))
    return base::errors::New("tunnel stop timed out");
  if (s_->errChan) {
    base::Error err = std::move(*s_->errChan);
    s_->errChan.reset();
    return err;
  }
  return {};
}

bool TunnelManager::IsRunning() {
  std::lock_guard lk(s_->mu);
  return s_->running;
}

base::Error TunnelManager::Wait() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->wg == 0; });
  lk.unlock();
  return TakeExitError();
}

bool TunnelManager::WaitDone(std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return s_->wg == 0; });
}

bool TunnelManager::WaitAdapter(std::chrono::milliseconds timeout) {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, timeout, [&] { return s_->adapter || s_->wg == 0; });
  return s_->adapter;
}

base::Error TunnelManager::TakeExitError() {
  std::lock_guard lk(s_->mu);
  if (!s_->errChan) return {};
  base::Error err = std::move(*s_->errChan);
  s_->errChan.reset();
  return err;
}

}  // namespace tunnelservice
