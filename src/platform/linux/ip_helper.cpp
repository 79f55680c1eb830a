#include "platform/ip_helper.h"

namespace platform::iphelper {

// Linux configures interfaces over rtnetlink (platform/netlink.h).
std::unique_ptr<IpHelper> SystemIpHelper() { return nullptr; }

}  // namespace platform::iphelper
