// Links, addresses and routes of the calling thread's network namespace over rtnetlink, and
// notifications of their changes. Every rtnetlink call of the program goes through here.
//
// Failures carry a NetlinkError payload with the kernel's errno, so callers can tell "already
// exists" (EEXIST) or "no such route/address" (ESRCH, EADDRNOTAVAIL, ENODEV) apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/result.h"
#include "platform/socket_address.h"

namespace platform::netlink {

struct NetlinkError {
  int err = 0;  // positive errno
};

// The errno of a failed netlink call along the cause chain, or 0.
int ErrnoOf(const base::Error& err);
// True when the failure says the object is already gone (deleting twice is no fault).
bool IsNotFound(const base::Error& err);

// The address family (AF_INET, AF_INET6) of an address; 0 for none.
inline int FamilyOf(const base::IpAddr& a) { return a.Is4() ? AF_INET : a.Is6() ? AF_INET6 : 0; }
// The unspecified address of a family (0.0.0.0 or ::).
inline base::IpAddr AnyAddr(int family) { return base::IpAddr{{}, static_cast<uint8_t>(family == AF_INET ? 4 : 16)}; }

struct Link {
  uint32_t index = 0;
  std::string name;   // kernel name, at most 15 bytes
  std::string alias;  // IFLA_IFALIAS, empty when unset
  std::string kind;   // IFLA_INFO_KIND ("tun", "veth", "dummy" ...), empty for physical devices
  uint32_t mtu = 0;
  bool admin_up = false;  // IFF_UP
  bool oper_up = false;   // IFF_UP and IFF_RUNNING (carrier, or operstate up/unknown)
  bool loopback = false;
};

struct Address {
  uint32_t ifindex = 0;
  base::IpPrefix prefix;  // the interface address and its on-link prefix length
};

inline constexpr uint32_t kMainTable = 254;  // RT_TABLE_MAIN

struct Route {
  base::IpPrefix dst;      // masked destination; its family is the route's family
  base::IpAddr gateway;    // none: directly connected
  uint32_t ifindex = 0;    // 0 for a blackhole route
  uint32_t table = kMainTable;
  uint32_t metric = 0;     // RTA_PRIORITY
  uint8_t protocol = 3;    // RTPROT_BOOT ("network management"); RTPROT_KERNEL, RTPROT_DHCP ... on listed routes
  bool blackhole = false;  // RTN_BLACKHOLE instead of RTN_UNICAST
  std::string String() const;  // "10.0.0.0/8 via 1.2.3.4 dev 5 table 254 metric 0" for logs and errors
  bool operator==(const Route&) const = default;
};

// The link list of the namespace.
base::Result<std::vector<Link>> ListLinks();
// The link with this index; a NetlinkError ENODEV when there is none.
base::Result<Link> GetLink(uint32_t ifindex);
// The link whose kernel name or alias is `name` (the kernel name wins), nullopt when none has it.
base::Result<std::optional<Link>> FindLink(std::string_view name);
base::Result<void> SetLinkAlias(uint32_t ifindex, std::string_view alias);
base::Result<void> SetLinkMtu(uint32_t ifindex, uint32_t mtu);
base::Result<void> SetLinkUp(uint32_t ifindex, bool up);
base::Result<void> DeleteLink(uint32_t ifindex);
// IPv6 on a point-to-point tunnel interface: enabled (disable_ipv6 0, which a machine-wide default
// may have set), without link-local address (addr_gen_mode), router advertisements (accept_ra) and
// duplicate address detection (dad_transmits). A NetlinkError EAFNOSUPPORT when the kernel has
// no IPv6 at all.
base::Result<void> PrepareTunnelIpv6(const std::string& ifname);

// Addresses of one family (AF_UNSPEC: both) on one link (0: every link).
base::Result<std::vector<Address>> ListAddresses(int family, uint32_t ifindex);
// Adds an address (EEXIST when the link has it already). IPv6 addresses are added without DAD.
base::Result<void> AddAddress(const Address& a);
base::Result<void> DeleteAddress(const Address& a);

// Routes of one family (AF_UNSPEC: both) in one table (0: every table); cached/cloned routes and
// local/broadcast routes of the local table are left out.
base::Result<std::vector<Route>> ListRoutes(int family, uint32_t table = kMainTable);
// Adds one route; EEXIST only when an identical one (next hop and type included) exists. An IPv4
// route that differs from existing ones of equal destination and metric only in its next hop goes
// in front of them. Routes other than blackholes need ifindex.
base::Result<void> AddRoute(const Route& r);
// Deletes the route matching destination, table, metric, type, gateway and interface.
base::Result<void> DeleteRoute(const Route& r);

// Gives the listed route `r` (matched by destination, table, metric, type, gateway and interface)
// the metric `metric`, keeping its other attributes: the copy is added before the old one is deleted.
base::Result<void> SetRouteMetric(const Route& r, uint32_t metric);

// The preferred default route of a family outside the tunnel: among default routes (prefix length
// 0, main table, unicast) on links that are up and not `ignore_ifindex`, the one with the lowest
// metric; the first one listed wins a tie.
struct DefaultRoute {
  uint32_t ifindex = 0;
  base::IpAddr gateway;  // none when the route has no gateway (point-to-point link)
  uint32_t metric = 0;
};
base::Result<std::optional<DefaultRoute>> FindDefaultRoute(int family, uint32_t ignore_ifindex);

// A change notification. For links `family` is AF_UNSPEC; for routes `prefix_len` is the
// destination's prefix length and `ifindex` the route's (first) output interface.
struct Change {
  enum class Kind { kLink, kAddress, kRoute } kind = Kind::kLink;
  bool removed = false;  // RTM_DEL* rather than RTM_NEW*
  int family = AF_UNSPEC;
  uint32_t ifindex = 0;
  uint8_t prefix_len = 0;
  uint32_t table = 0;
  bool admin_up = false;  // links only
  bool oper_up = false;   // links only
};

// A subscription to change notifications; the callback runs on the subscription's own thread, one
// change at a time. Destroying the subscription stops the thread (never call that from within the
// callback). When the kernel drops notifications (socket overrun), the callback is told with a
// synthetic kLink change with ifindex 0, so the receiver can re-read the state.
class Subscription {
 public:
  virtual ~Subscription() = default;
};
enum Groups : unsigned { kLinks = 1, kAddresses = 2, kRoutes = 4 };
base::Result<std::unique_ptr<Subscription>> Subscribe(unsigned groups, std::function<void(const Change&)> callback);

}  // namespace platform::netlink
