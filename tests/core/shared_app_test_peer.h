// What the core tests set inside SharedApp without running start-up: the configuration, the
// storage, the service clients, the shell runtime and the tunnel managers.
#pragma once

#include <memory>

#include "core/app.h"

namespace core {

class SharedAppTestPeer {
 public:
  static config::AppConfig& app_config(SharedApp& app) { return app.app_config_; }
  static std::shared_ptr<storage::Storage>& storage(SharedApp& app) { return app.storage_; }
  static std::shared_ptr<api::Client>& api_client(SharedApp& app) { return app.api_client_; }
  static std::shared_ptr<api::Client>& bypass_api_client(SharedApp& app) { return app.bypass_api_client_; }
  static void SetRuntime(SharedApp& app, std::shared_ptr<shell::Runtime> rt) {
    base::MutexLock lk(app.runtime_mu_);
    app.runtime_ = std::move(rt);
  }
  static void SetManagers(SharedApp& app, std::shared_ptr<tunnel::Manager> awg, std::shared_ptr<tunnel::Manager> vless) {
    app.orchestrator_.SetManagers(std::move(awg), std::move(vless));
  }
};

}  // namespace core
