/*
 * Builds the VLESS tunnel manager for a product. When elevated it runs the proxy engine in this
 * process, with a journal at the engine's default path; otherwise it uses the tunnel helper's
 * core.
 */
#include "tunnelhelper/client.h"
#include "tunnelservice/tunnel_manager.h"
#include "vless/core/engine.h"
#include "vless/manager.h"

namespace vless {

std::unique_ptr<tunnel::Manager> NewManager(const std::string& product) {
  // Without CAP_NET_ADMIN the core runs in the tunnel helper.
  std::shared_ptr<ProxyCore> core;
  if (tunnelservice::IsElevated())
    core = std::make_shared<core::Engine>(core::Engine::DefaultJournalPath());
  else
    core = std::make_shared<tunnelhelper::HelperProxyCore>();
  // The manager gets its own pointer to the chosen core, so the local copy is empty after the
  // move.
  return std::make_unique<Manager>(ManagerOptions{.product = product, .core = std::move(core), .adapters = SystemAdapterOps()});
}

}  // namespace vless
