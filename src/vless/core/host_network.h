// What the TUN inbound changes on the machine, and its exact undoing: the adapter with its addresses
// and MTU, the default routes of both families into it with the proxy servers' addresses excluded
// through the physical gateways, and the resolver file pointing into the adapter. Every change is written to
// the crash journal before it is made and struck off once undone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/ip.h"
#include "platform/netlink.h"
#include "hoststate/journal.h"
#include "vless/core/config.h"

namespace vless::core {

struct HostPlan {
  std::string name;        // the adapter's full name
  base::IpAddr self;       // the adapter's address
  int prefix_len = 30;
  base::IpAddr self6;      // when valid, the adapter's link-local IPv6 address (/64) and IPv6 is routed in
  int mtu = 9000;
  bool auto_route = false;
  std::vector<base::IpAddr> exclude;  // reached through the physical gateways, never the adapter
  base::IpAddr dns;        // when valid, the system resolves through this address
};

class HostNetwork {
 public:
  static base::Result<std::unique_ptr<HostNetwork>> Setup(const HostPlan& plan, hoststate::Journal* journal);
  ~HostNetwork();  // undoes everything, newest first

  int tun_fd() const { return tun_fd_; }
  uint32_t ifindex() const { return ifindex_; }
  // The interface the default route used before the adapter took over (empty without auto-route).
  const std::string& physical_interface() const { return physical_; }
  // The same for IPv6 (empty without auto-route, IPv6 or an IPv6 default route).
  const std::string& physical_interface6() const { return physical6_; }
  // Whether the adapter has IPv6 (false when asked for none or the kernel has no IPv6).
  bool ipv6() const { return ipv6_; }

 private:
  HostNetwork() = default;
  base::Error Record(const hoststate::JournalEntry& e);
  // Journals and adds the routes; an identical route already there is not ours and is left alone.
  base::Error AddRoutes(const std::vector<platform::netlink::Route>& routes, const std::string& kernel_name);

  hoststate::Journal* journal_ = nullptr;
  int tun_fd_ = -1;
  uint32_t ifindex_ = 0;
  std::string physical_, physical6_;
  bool ipv6_ = false;
  struct Undo {
    uint64_t id;
    hoststate::JournalEntry entry;
  };
  std::vector<Undo> undo_;
};

}  // namespace vless::core
