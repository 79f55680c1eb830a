// The notification-area facility the tray icon is shown through (TrayHost), and its
// libayatana-appindicator implementation (a StatusNotifierItem on the session bus).
//
// The indicator's widgets live on the GTK main loop that the window shell runs; the host's Run
// loop on the tray thread only starts them, runs menu and click callbacks, and ends them on Quit.
// Icons arrive as icon-file bytes and are written as PNG files to a folder of the user's runtime
// folder, from which the tray host loads them by name. An icon click is the indicator's secondary
// activation (a middle click; appindicator offers no primary one). Without a session bus Run
// fails (the tray logs it); without a tray host on the bus the indicator waits for one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace shell {

// Run blocks on the calling thread (the tray thread) running the facility's loop: it calls
// on_ready once the icon exists, runs menu and click callbacks on that same thread, and returns
// after Quit (calling on_exit first). The setters may be called from any thread once on_ready has
// been called; Quit may be called from any thread at any time, also before Run, which then returns
// at once.
class TrayHost {
 public:
  using Bytes = std::vector<std::uint8_t>;

  virtual ~TrayHost() = default;
  virtual base::Result<void> Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  virtual void SetIcon(const Bytes& ico) = 0;  // icon file bytes
  virtual void SetTooltip(const std::string& text) = 0;
  virtual void AddMenuItem(const std::string& label, std::function<void()> on_click) = 0;
  virtual void AddSeparator() = 0;
  // A click on the icon itself.
  virtual void SetOnClick(std::function<void()> on_click) = 0;
  virtual void Quit() = 0;
};

// The appindicator host (window builds). `id` names the indicator on the bus and its icon folder
// (runtime folder/ID-tray).
std::unique_ptr<TrayHost> NewTrayHost(const std::string& id);

}  // namespace shell
