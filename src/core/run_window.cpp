/*
 * Puts the tray around the window shell. The tray is created before the shell runs and is wrapped
 * into the start-up handler, so it starts only after the application's own Startup. It is also
 * wrapped into the shutdown handler, so it stops after Shutdown. The handlers hold the tray
 * weakly, so the strong pointer kept here alone decides its lifetime, which ends once the shell
 * returns. Without the GUI build flag, the same entry point only reports an error.
 */
#include "core/run_window.h"

#include <algorithm>

#include "base/log.h"
#include "core/app.h"
#include "core/profiles.h"
#include "core/tray/tray.h"
#include "platform/folders.h"
#include "tunnel/manager.h"
#ifdef BRENVO_GUI
#include "shell/tray_host.h"
#include "shell/window.h"
#endif

namespace core {

#ifdef BRENVO_GUI

namespace {

// The status the tray shows: the active tunnel manager's, "disconnected" when there is none or
// it fails.
std::string TrayStatus(SharedApp& app) {
  auto mgr = app.orchestrator().GetActiveMgr();
  if (!mgr) return "disconnected";
  auto status = mgr->GetStatus(app.context());
  // A failed status read is shown the same way as having no manager.
  return status ? std::string(tunnel::StatusText(*status)) : std::string("disconnected");
}

}  // namespace

base::Error RunWindow(const std::string& product, shell::Options options, std::shared_ptr<SharedApp> app,
                      Bytes icon_connected, Bytes icon_disconnected, const std::vector<std::string>& args) {
  auto tray = std::make_shared<tray::Tray>(shell::NewTrayHost(product));
  // The handlers capture this weak pointer so that they do not keep the tray alive past the reset
  // below.
  std::weak_ptr<tray::Tray> weak_tray = tray;

  const NativeStrings& strings = NativeStringsFor(product);
  tray::Deps deps;
  deps.IconConnected.assign(icon_connected.begin(), icon_connected.end());
  deps.IconDisconnected.assign(icon_disconnected.begin(), icon_disconnected.end());
  deps.AppTitle = product;
  deps.ShowLabel = strings.TrayShow;
  deps.QuitLabel = strings.TrayQuit;
  deps.GetStatus = [app] { return TrayStatus(*app); };
  deps.OnShow = [app] { app->FocusWindow(); };

  auto startup = std::move(options.on_startup);
  // deps is copied into the handler and then moved into Start, hence mutable. The quit action is
  // added here because the runtime exists only from this point.
  options.on_startup = [startup, weak_tray, deps](std::shared_ptr<shell::Runtime> rt) mutable {
    if (startup) startup(rt);
    std::weak_ptr<shell::Runtime> weak_rt = rt;
    // The runtime is held weakly, so the quit entry does nothing once the runtime is gone.
    deps.OnQuit = [weak_rt] {
      if (auto r = weak_rt.lock()) r->Quit();
    };
    if (auto t = weak_tray.lock()) t->Start(std::move(deps));
  };
  auto shutdown = std::move(options.on_shutdown);
  options.on_shutdown = [shutdown, weak_tray] {
    if (shutdown) shutdown();
    if (auto t = weak_tray.lock()) t->Stop();
  };

  shell::WindowSettings settings;
  auto roaming = platform::RoamingAppDataDir();
  // Without the roaming folder, data_dir stays unset and only a log line warns.
  if (roaming) settings.data_dir = *roaming + "/" + product;
  else base::log::Printf("[startup] the page's storage will not last: %v", roaming.error());
  settings.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
  settings.background = "#242424";  // the page's own background, shown until it paints

  base::Error err = shell::RunWindow(options, settings);
  tray.reset();  // joins the tray's threads
  return err;
}

#else

base::Error RunWindow(const std::string&, shell::Options, std::shared_ptr<SharedApp>, Bytes, Bytes,
                      const std::vector<std::string>&) {
  return base::errors::New("the window shell is not part of this build; start with --headless");
}

#endif

}  // namespace core
