// The tray icon: shows the tunnel state by icon and tooltip, brings the window back and quits.
// The logic here is toolkit-free; it drives the shell's notification-area facility
// (shell::TrayHost, src/shell/tray_host.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "shell/tray_host.h"

namespace core::tray {

using Bytes = shell::TrayHost::Bytes;

// What the tray needs from the rest of the program, handed over by the start-up handler.
struct Deps {
  Bytes IconConnected;     // icon file shown while connected
  Bytes IconDisconnected;  // icon file shown otherwise
  std::string AppTitle;    // first part of the tooltip
  std::string ShowLabel;   // menu entry that shows the window
  std::string QuitLabel;   // menu entry that quits
  std::function<std::string()> GetStatus;  // tunnel status text; may be empty
  std::function<void()> OnShow;            // may be empty
  std::function<void()> OnQuit;            // may be empty
};

// The tray's own manager interface (not the tunnel manager contract).
class Manager {
 public:
  virtual ~Manager() = default;
  virtual void Start(Deps deps) = 0;
  virtual void Stop() = 0;
};

// Tooltip for a status: AppTitle + " — Connected" for "connected", " — Disconnected" otherwise.
std::string TooltipFor(const std::string& app_title, const std::string& status);

class Tray final : public Manager {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{1500};

  explicit Tray(std::unique_ptr<shell::TrayHost> host, std::chrono::milliseconds poll_interval = kPollInterval);
  ~Tray() override;  // stops and joins the tray's threads
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Stores the record and starts the tray thread; returns at once. Only the first call counts.
  void Start(Deps deps) override;
  // The first call closes the stop signal and ends the facility's loop; later calls do nothing.
  void Stop() override;

 private:
  std::string CurrentStatus() const;
  void Apply(const std::string& status);
  void OnReady();
  void Poll(std::string last);

  std::unique_ptr<shell::TrayHost> host_;
  const std::chrono::milliseconds poll_interval_;
  Deps deps_;
  base::Context done_;
  std::function<void()> close_done_;
  std::once_flag start_once_;
  std::once_flag stop_once_;
  std::thread tray_thread_;
  std::mutex poll_mu_;  // guards poll_thread_ (started on the tray thread, joined by the destructor)
  std::thread poll_thread_;
};

}  // namespace core::tray
