/*
 * Runs a notification-area icon on its own thread and keeps its icon and tooltip in step with the
 * tunnel status by polling. Start launches the tray thread, which runs the host loop and hands it
 * OnReady as its ready callback. OnReady builds the menu and starts the poll thread. Stop cancels
 * the shared done_ context, which ends Poll's wait, and quits the host loop, which ends the tray
 * thread. The destructor then joins both threads.
 */
#include "core/tray/tray.h"

#include <utility>

#include "base/log.h"

namespace core::tray {

std::string TooltipFor(const std::string& app_title, const std::string& status) {
  // Any status other than exactly "connected", an empty one included, reads as disconnected.
  return app_title + (status == "connected" ? " — Connected" : " — Disconnected");
}

Tray::Tray(std::unique_ptr<shell::TrayHost> host, std::chrono::milliseconds poll_interval)
    : host_(std::move(host)), poll_interval_(poll_interval) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  done_ = ctx;
  close_done_ = cancel;
}

Tray::~Tray() {
  Stop();
  if (tray_thread_.joinable()) tray_thread_.join();
  std::lock_guard lock(poll_mu_);
  if (poll_thread_.joinable()) poll_thread_.join();
}

void Tray::Start(Deps deps) {
  std::call_once(start_once_, [&] {
    deps_ = std::move(deps);
    tray_thread_ = std::thread([this] {
      auto res = host_->Run([this] { OnReady(); }, [] {});
      if (!res.ok()) base::log::Printf("[startup] tray icon not shown: %v", res.error());
    });
  });
}

void Tray::Stop() {
  std::call_once(stop_once_, [&] {
    close_done_();
    host_->Quit();
  });
}

std::string Tray::CurrentStatus() const {
  return deps_.GetStatus ? deps_.GetStatus() : std::string("disconnected");
}

void Tray::Apply(const std::string& status) {
  const Bytes& icon = status == "connected" ? deps_.IconConnected : deps_.IconDisconnected;
  if (!icon.empty()) host_->SetIcon(icon);
  host_->SetTooltip(TooltipFor(deps_.AppTitle, status));
}

void Tray::OnReady() {
  std::string status = CurrentStatus();
  Apply(status);
  host_->AddMenuItem(deps_.ShowLabel, [this] {
    if (deps_.OnShow) deps_.OnShow();
  });
  host_->AddSeparator();
  host_->AddMenuItem(deps_.QuitLabel, [this] {
    if (deps_.OnQuit) deps_.OnQuit();
  });
  host_->SetOnClick([this] {
    if (deps_.OnShow) deps_.OnShow();
  });
  std::lock_guard lock(poll_mu_);
  // After Stop the context is done, so no poll thread starts; the joinable check keeps a second
  // ready callback from replacing a poll thread that is already running.
  if (done_.Done() || poll_thread_.joinable()) return;
  // The poll starts from the status just applied, so a change between the two reads is not lost.
  poll_thread_ = std::thread([this, status] { Poll(status); });
}

void Tray::Poll(std::string last) {
  while (!done_.WaitFor(poll_interval_)) {
    std::string now = CurrentStatus();
    if (now != last) {
      Apply(now);
      last = std::move(now);
    }
  }
}

}  // namespace core::tray
