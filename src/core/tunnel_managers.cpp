/*
 * Builds the AmneziaWG and VLESS tunnel managers for one product name.
 */
#include "core/tunnel_managers.h"

#include "awg/manager.h"
#include "vless/manager.h"

namespace core {

TunnelManagers BuildTunnelManagers(const std::string& product) {
  return {awg::NewManager(product), vless::NewManager(product)};
}

}  // namespace core
