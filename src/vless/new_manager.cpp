#include "vless/core/engine.h"
#include "vless/manager.h"

namespace vless {

std::unique_ptr<tunnel::Manager> NewManager(const std::string& product) {
  return std::make_unique<Manager>(ManagerOptions{.product = product,
                                                  .core = std::make_shared<core::Engine>(core::Engine::DefaultJournalPath()),
                                                  .adapters = SystemAdapterOps()});
}

}  // namespace vless
