#include "core/tunnel_managers.h"

#include "awg/manager.h"

namespace core {

TunnelManagers BuildTunnelManagers(const std::string& product) {
  return {awg::NewManager(product), nullptr};
}

}  // namespace core
