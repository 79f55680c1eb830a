// The network interfaces as rtnetlink lists them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace tundev::links {

struct Link {
  uint32_t index = 0;
  std::string name;
  std::string alias;
  std::string kind;  // "tun", "veth", ...; empty for devices without one
};

base::Result<std::vector<Link>> List();
base::Error Delete(uint32_t ifindex);
base::Error SetAlias(uint32_t ifindex, const std::string& alias);

}  // namespace tundev::links
