/*
 * Brings SharedApp up at start and down at exit. Startup stores the runtime under its mutex,
 * starts logging and tidies and registers an installed copy. It then builds two API clients with
 * the same address, user agent and device ID; the second sends its requests through a bypass HTTP
 * client. Leftover tunnels are undone before the tunnel managers are handed to the orchestrator,
 * and the config watcher starts last. Shutdown stops the watcher and then disconnects the AWG
 * tunnel.
 */
#include <filesystem>

#include "base/log.h"
#include "core/app.h"
#include "core/bypass/bypass.h"
#include "core/logger/logger.h"
#include "core/system/install.h"
#include "core/system/system.h"
#include "core/tunnel_managers.h"
#include "core/version/version.h"
#include "platform/executable.h"
#include "platform/files.h"
#include "tunnelhelper/client.h"

namespace core {

void SharedApp::Startup(std::shared_ptr<shell::Runtime> runtime) {
  {
    base::MutexLock lk(runtime_mu_);
    runtime_ = std::move(runtime);
  }

  (void)logger::Init();

  // A stray update script beside the executable goes; its absence or a failure does not matter.
  if (auto exe = platform::ExecutablePath()) {
    (void)platform::RemoveFile((std::filesystem::path(*exe).parent_path() / kUpdateScriptName).string());
  }

  // Computed once and passed to both API clients, so both report the same device ID.
  std::string deviceID = system::GenerateHWID(product_name_);

  // An installed copy refreshes its registration at every start.
  if (auto exe = platform::ExecutablePath(); exe && !version::IsDevVersion() && system::IsInstalledInAppData(product_name_)) {
    std::string dir = std::filesystem::path(*exe).parent_path().string();
    if (base::Error err = system::RegisterUninstall(product_name_, version::kAppVersion, dir, *exe))
      base::log::Printf("[arp] register failed: %v", err);
  }

  base::log::Printf("[config] Connections=%+v AWGRelativePath=%s",
                    app_config_.Connections.value_or(std::vector<config::Connection>{}), app_config_.AWGRelativePath());

  // For example, product "acme" at version 1.2.3 gives "acme-desktop/1.2.3".
  std::string user_agent = product_name_ + "-desktop/" + version::kAppVersion;
  api_client_ = api::Client::NewClient(app_config_.APIBaseURL, user_agent, deviceID, "2.1", api::kDefaultTimeout,
                                       app_config_.AWGRelativePath());

  // A tunnel of an earlier run that was killed while connected left its machine changes in the
  // journal: undo them before anything else touches the network.
  tunnelhelper::UndoLeftoverTunnels();
  TunnelManagers managers = BuildTunnelManagers(product_name_);
  orchestrator_.SetManagers(std::move(managers.awg), std::move(managers.vless));

  auto bypass_http = bypass::NewBypassHTTPClient(
      [this] {
        // The lambda looks up the active manager each time it is called, so the interfaces follow
        // whichever tunnel is active then; with no active manager it gives empty Interfaces.
        auto mgr = orchestrator_.GetActiveMgr();
        if (!mgr) return bypass::Interfaces{};
        uint32_t tunnel = mgr->TunnelInterfaceIndex();
        return bypass::Interfaces{bypass::ResolveBypassIfindex(tunnel), tunnel};
      },
      api::kDefaultTimeout, bypass::ConfiguredResolvers());
  bypass_api_client_ = api::Client::NewClient(app_config_.APIBaseURL, user_agent, deviceID, "2.1", api::kDefaultTimeout,
                                              app_config_.AWGRelativePath(), std::move(bypass_http));

  watcher_.Start(context(), app_config_.IsBackgroundConfigRefreshEnabled, GetConfigRefreshInterval(app_config_));
}

void SharedApp::Shutdown() {
  // The watcher stops before the tunnel is disconnected. The disconnect runs on a background
  // context, and its failure is only logged, so Shutdown always finishes.
  watcher_.Stop();
  if (base::Error err = orchestrator_.DisconnectAWG(base::Context::Background())) base::log::Printf("[ui] DisconnectAWG at shutdown failed: %v", err);
}

}  // namespace core
