// The two tunnel managers of a product, made once by start-up.
#pragma once

#include <memory>
#include <string>

#include "tunnel/manager.h"

namespace core {

struct TunnelManagers {
  std::shared_ptr<tunnel::Manager> awg;
  std::shared_ptr<tunnel::Manager> vless;
};

// The AmneziaWG manager and the VLESS manager of `product`, in that order.
TunnelManagers BuildTunnelManagers(const std::string& product);

}  // namespace core
