// Links, addresses and routes of the calling thread's network namespace over rtnetlink, and
// notifications of their changes. Every rtnetlink call of the program goes through here.
//
// Failures carry a NetlinkError payload with the kernel's errno, so callers can tell "already
// exists" (EEXIST) or "no such route/address" (ESRCH, EADDRNOTAVAIL, ENODEV) apart.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace platform::netlink {

struct NetlinkError {
  int err = 0;  // positive errno
};

// The errno of a failed netlink call along the cause chain, or 0.
int ErrnoOf(const base::Error& err);
// True when the failure says the object is already gone (deleting twice is no fault).
bool IsNotFound(const base::Error& err);

// An IPv4 (family AF_INET, first 4 bytes) or IPv6 (AF_INET6) address; family 0 is "none".
struct Addr {
  int family = 0;
  std::array<uint8_t, 16> bytes{};

  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return Addr{AF_INET, {a, b, c, d}}; }
  // From 4 or 16 raw bytes; an IPv4-mapped IPv6 address becomes IPv4.
  static Addr FromBytes(const uint8_t* p, size_t n);
  // The unspecified address of the family (0.0.0.0 or ::).
  static Addr Any(int family) { return Addr{family, {}}; }
  // Dotted quad or RFC 5952 text; nullopt for anything else.
  static std::optional<Addr> Parse(std::string_view text);
  size_t Size() const { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }
  int Bits() const { return static_cast<int>(Size() * 8); }
  bool IsValid() const { return family != 0; }
  std::string String() const;
  auto operator<=>(const Addr&) const = default;
};

// An address with a prefix length ("%s/%d"); Masked() clears the host bits.
struct Prefix {
  Addr addr;
  uint8_t len = 0;
  Prefix Masked() const;
  std::string String() const;
  // "addr/len" (or a bare address, full length); nullopt for anything else.
  static std::optional<Prefix> Parse(std::string_view text);
  auto operator<=>(const Prefix&) const = default;
};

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
  Prefix prefix;  // the interface address and its on-link prefix length
};

inline constexpr uint32_t kMainTable = 254;  // RT_TABLE_MAIN

struct Route {
  Prefix dst;              // masked destination; its family is the route's family
  Addr gateway;            // family 0: directly connected / no next hop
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
// IPv6 per-interface settings a point-to-point tunnel wants off: the link-local address
// (addr_gen_mode), router advertisements (accept_ra) and duplicate address detection (dad_transmits). Fails when the interface has no IPv6.
base::Result<void> DisableIpv6AutoConfig(const std::string& ifname);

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
  Addr gateway;  // family 0 when the route has no gateway (point-to-point link)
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
