// rtnetlink through libnl-route-3. Every call opens its own socket, so calls from any thread are
// independent and act in that thread's network namespace.
#include "platform/netlink.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/rtnetlink.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "platform/files.h"

namespace platform::netlink {
namespace {

// libnl reports its own codes; map the ones callers tell apart back to errno values.
int ErrnoFromNl(int nlerr) {
  // libnl calls return negated codes, so the absolute value is taken and either sign maps the
  // same; codes not listed become EIO. For example, -NLE_EXIST becomes EEXIST, which
  // SetRouteMetric tests for.
  switch (nlerr < 0 ? -nlerr : nlerr) {
    case NLE_EXIST: return EEXIST;
    case NLE_OBJ_NOTFOUND: return ESRCH;
    case NLE_NOADDR: return EADDRNOTAVAIL;
    case NLE_NODEV: return ENODEV;
    case NLE_PERM: return EPERM;
    case NLE_NOACCESS: return EACCES;
    case NLE_INVAL: return EINVAL;
    case NLE_RANGE: return ERANGE;
    case NLE_BUSY: return EBUSY;
    case NLE_NOMEM: return ENOMEM;
    case NLE_AGAIN: return EAGAIN;
    case NLE_OPNOTSUPP: return EOPNOTSUPP;
    case NLE_AF_NOSUPPORT: return EAFNOSUPPORT;
    case NLE_NOATTR: return ENOENT;
    default: return EIO;
  }
}

// The text uses the errno wording, while the NetlinkError payload keeps the number for ErrnoOf and
// IsNotFound.
base::Error NlError(std::string_view what, int nlerr) {
  int err = ErrnoFromNl(nlerr);
  return base::Error::WithPayload(base::Format("netlink: %s: %s", what, ErrnoText(err)), NetlinkError{err});
}

base::Error ErrnoError(std::string_view what, int err) {
  return base::Error::WithPayload(base::Format("netlink: %s: %s", what, ErrnoText(err)), NetlinkError{err});
}

// Single-owner holder for libnl objects: copying is deleted and no move is declared, so each one
// lives as a local or member and is released when its scope ends. out() lends the slot to libnl
// out-parameters, and Free runs only on a non-null pointer.
template <class T, void (*Free)(T*)>
struct Owned {
  T* p = nullptr;
  Owned() = default;
  explicit Owned(T* q) : p(q) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (p) Free(p);
  }
  T* get() const { return p; }
  T** out() { return &p; }
};
void FreeSock(nl_sock* s) { nl_socket_free(s); }
void FreeCache(nl_cache* c) { nl_cache_free(c); }
// Links, addresses, routes and nl_addr values are released through their put functions rather than
// freed directly.
void FreeLink(rtnl_link* l) { rtnl_link_put(l); }
void FreeAddrObj(rtnl_addr* a) { rtnl_addr_put(a); }
void FreeRouteObj(rtnl_route* r) { rtnl_route_put(r); }
void FreeNlAddr(nl_addr* a) { nl_addr_put(a); }
using Sock = Owned<nl_sock, FreeSock>;
using Cache = Owned<nl_cache, FreeCache>;
using LinkObj = Owned<rtnl_link, FreeLink>;
using AddrObj = Owned<rtnl_addr, FreeAddrObj>;
using RouteObj = Owned<rtnl_route, FreeRouteObj>;
using NlAddr = Owned<nl_addr, FreeNlAddr>;

// When nl_connect fails, s keeps the allocated socket and its destructor frees it.
base::Result<void> Connect(Sock& s) {
  s.p = nl_socket_alloc();
  if (!s.p) return ErrnoError("socket", ENOMEM);
  int rc = nl_connect(s.p, NETLINK_ROUTE);
  if (rc < 0) return NlError("connect", rc);
  return base::Ok();
}

// Anything other than a 4-byte AF_INET or a 16-byte AF_INET6 address, such as AF_INET of length 16
// or a null pointer, yields a default IpAddr, which callers test with IsValid.
base::IpAddr FromNl(const nl_addr* a) {
  if (!a) return {};
  auto* raw = static_cast<const uint8_t*>(nl_addr_get_binary_addr(a));
  unsigned n = nl_addr_get_len(a);
  int fam = nl_addr_get_family(a);
  if (fam == AF_INET && n == 4) return base::IpAddr::V4(raw);
  if (fam == AF_INET6 && n == 16) return base::IpAddr::V6(raw);
  return {};
}

// The caller owns the result; null means nl_addr_build could not allocate.
nl_addr* ToNl(const base::IpAddr& a, int prefix_len) {
  nl_addr* out = nl_addr_build(FamilyOf(a), a.bytes.data(), a.Size());
  if (out) nl_addr_set_prefixlen(out, prefix_len);
  return out;
}

Link LinkFrom(rtnl_link* l) {
  Link out;
  out.index = static_cast<uint32_t>(rtnl_link_get_ifindex(l));
  if (const char* n = rtnl_link_get_name(l)) out.name = n;
  if (const char* a = rtnl_link_get_ifalias(l)) out.alias = a;
  if (const char* k = rtnl_link_get_type(l)) out.kind = k;
  out.mtu = rtnl_link_get_mtu(l);
  unsigned flags = rtnl_link_get_flags(l);
  out.admin_up = flags & IFF_UP;
  // Operationally up needs both IFF_UP and IFF_RUNNING, the same test the /proc check in
  // internet.cpp uses.
  out.oper_up = (flags & IFF_UP) && (flags & IFF_RUNNING);
  out.loopback = flags & IFF_LOOPBACK;
  return out;
}

// Applies `edit` to a change request for the link and sends it.
template <class F>
base::Result<void> ChangeLink(uint32_t ifindex, std::string_view what, F edit) {
  Sock s;
  if (auto r = Connect(s); !r) return r;
  LinkObj orig;
  // The current link is fetched first because rtnl_link_change takes the original alongside the
  // change; an unknown index fails here.
  int rc = rtnl_link_get_kernel(s.get(), static_cast<int>(ifindex), nullptr, orig.out());
  if (rc < 0) return NlError(base::Format("%s of interface %d", what, ifindex), rc);
  // The change object starts empty, so only the fields set by edit are sent to the kernel.
  LinkObj change(rtnl_link_alloc());
  if (!change.get()) return ErrnoError(what, ENOMEM);
  edit(change.get());
  rc = rtnl_link_change(s.get(), orig.get(), change.get(), 0);
  if (rc < 0) return NlError(base::Format("%s of interface %d", what, ifindex), rc);
  return base::Ok();
}

bool RouteFrom(rtnl_route* r, Route& out) {
  // Cloned routes and any type other than unicast or blackhole (local, broadcast and so on) are
  // left out of listings.
  if (rtnl_route_get_flags(r) & RTM_F_CLONED) return false;
  uint8_t type = rtnl_route_get_type(r);
  if (type != RTN_UNICAST && type != RTN_BLACKHOLE) return false;
  nl_addr* dst = rtnl_route_get_dst(r);
  int family = rtnl_route_get_family(r);
  out = Route{};
  // A missing or zero-length destination is the default route, written as the family's
  // any-address; a family other than IPv4 or IPv6 gives an invalid address and the route is
  // skipped.
  if (dst && nl_addr_get_len(dst) > 0) {
    out.dst.addr = FromNl(dst);
  } else {
    out.dst.addr = AnyAddr(family);
  }
  if (!out.dst.addr.IsValid()) return false;
  out.dst.bits = static_cast<uint8_t>(dst ? nl_addr_get_prefixlen(dst) : 0);
  out.table = rtnl_route_get_table(r);
  out.metric = rtnl_route_get_priority(r);
  out.protocol = rtnl_route_get_protocol(r);
  out.blackhole = type == RTN_BLACKHOLE;
  // Only the first next hop is kept, so for a multipath route the interface and gateway describe
  // just one path.
  if (rtnl_route_get_nnexthops(r) > 0) {
    rtnl_nexthop* nh = rtnl_route_nexthop_n(r, 0);
    out.ifindex = static_cast<uint32_t>(rtnl_route_nh_get_ifindex(nh));
    out.gateway = FromNl(rtnl_route_nh_get_gateway(nh));
  }
  return true;
}

// A libnl route object for adding or deleting `r`.
base::Result<void> BuildRoute(const Route& r, RouteObj& out) {
  // out owns the route from here on, so it is released even if a later step fails.
  out.p = rtnl_route_alloc();
  if (!out.p) return ErrnoError("route", ENOMEM);
  NlAddr dst(ToNl(r.dst.addr, r.dst.bits));
  if (!dst.get()) return ErrnoError("route", ENOMEM);
  rtnl_route_set_family(out.p, static_cast<uint8_t>(FamilyOf(r.dst.addr)));
  rtnl_route_set_dst(out.p, dst.get());
  rtnl_route_set_table(out.p, r.table);
  rtnl_route_set_priority(out.p, r.metric);
  rtnl_route_set_protocol(out.p, r.protocol);
  rtnl_route_set_type(out.p, r.blackhole ? RTN_BLACKHOLE : RTN_UNICAST);
  // A blackhole route has no next hop, so no interface or gateway is attached.
  if (r.blackhole) return base::Ok();
  rtnl_nexthop* nh = rtnl_route_nh_alloc();
  if (!nh) return ErrnoError("route", ENOMEM);
  rtnl_route_nh_set_ifindex(nh, static_cast<int>(r.ifindex));
  if (r.gateway.IsValid()) {
    // The gateway is given its full bit length, 32 for IPv4 or 128 for IPv6, as a host address.
    NlAddr gw(ToNl(r.gateway, r.gateway.BitLen()));
    rtnl_route_nh_set_gateway(nh, gw.get());
  }
  rtnl_route_add_nexthop(out.p, nh);
  return base::Ok();
}

// Whether a listed route is the one described by `want` (interface, gateway and type; metric and
// table only when asked for).
bool SameRoute(const Route& got, const Route& want) {
  // All six fields must be equal, table and metric included, so a Route taken from ListRoutes
  // matches its kernel entry.
  return got.dst == want.dst && got.table == want.table && got.metric == want.metric && got.blackhole == want.blackhole &&
         got.ifindex == want.ifindex && got.gateway == want.gateway;
}

// Walks the kernel's route dump. Not through a libnl cache: it merges routes that differ only in
// their next hop (two default routes of equal metric on two links) into one.
base::Result<void> DumpRoutes(nl_sock* s, int family, const std::function<void(rtnl_route*)>& fn) {
  rtmsg hdr{};
  hdr.rtm_family = static_cast<unsigned char>(family);
  // AF_UNSPEC as the family asks for the routes of every family; NLM_F_DUMP asks for the whole
  // table.
  int rc = nl_send_simple(s, RTM_GETROUTE, NLM_F_DUMP, &hdr, sizeof hdr);
  if (rc < 0) return NlError("list routes", rc);
  // The lambdas capture nothing, so they convert to the plain C callbacks libnl expects; fn
  // travels as the opaque arg and each message is parsed into route objects handed to it.
  auto on_valid = [](nl_msg* msg, void* arg) -> int {
    nl_msg_parse(
        msg, [](nl_object* o, void* f) { (*static_cast<const std::function<void(rtnl_route*)>*>(f))(reinterpret_cast<rtnl_route*>(o)); },
        arg);
    return NL_OK;
  };
  // The callback stays registered on s, which is harmless since each caller owns its socket for
  // one operation.
  nl_socket_modify_cb(s, NL_CB_VALID, NL_CB_CUSTOM, on_valid, const_cast<std::function<void(rtnl_route*)>*>(&fn));
  // Receives the whole multi-part dump, running on_valid for each message.
  rc = nl_recvmsgs_default(s);
  if (rc < 0) return NlError("list routes", rc);
  return base::Ok();
}

base::Result<void> WriteSysctl(const std::string& path, std::string_view value) {
  int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return MakeFileError("open", path, errno);
  ssize_t n = write(fd, value.data(), value.size());
  // errno is saved before close so close cannot overwrite it; a short write is not retried.
  int err = errno;
  close(fd);
  if (n < 0) return MakeFileError("write", path, err);
  return base::Ok();
}

}  // namespace

int ErrnoOf(const base::Error& err) {
  const NetlinkError* e = base::errors::As<NetlinkError>(err);
  // Errors that carry no NetlinkError payload, such as file errors, give 0.
  return e ? e->err : 0;
}

bool IsNotFound(const base::Error& err) {
  int e = ErrnoOf(err);
  // Every code that can mean the object is absent counts as not found.
  return e == ESRCH || e == ENOENT || e == ENODEV || e == EADDRNOTAVAIL;
}

base::Result<std::vector<Link>> ListLinks() {
  Sock s;
  if (auto r = Connect(s); !r) return r.error();
  Cache cache;
  // AF_UNSPEC lists links of every family into the cache.
  int rc = rtnl_link_alloc_cache(s.get(), AF_UNSPEC, cache.out());
  if (rc < 0) return NlError("list interfaces", rc);
  std::vector<Link> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o))
    out.push_back(LinkFrom(reinterpret_cast<rtnl_link*>(o)));
  return out;
}

base::Result<Link> GetLink(uint32_t ifindex) {
  Sock s;
  if (auto r = Connect(s); !r) return r.error();
  LinkObj l;
  int rc = rtnl_link_get_kernel(s.get(), static_cast<int>(ifindex), nullptr, l.out());
  if (rc < 0) return NlError(base::Format("get interface %d", ifindex), rc);
  return LinkFrom(l.get());
}

base::Result<std::optional<Link>> FindLink(std::string_view name) {
  auto links = ListLinks();
  if (!links) return links.error();
  // Names are searched across all links before any alias, so a link named X wins over another
  // whose alias is X; finding none is an empty optional, not an error.
  for (const Link& l : *links)
    if (l.name == name) return std::optional<Link>(l);
  for (const Link& l : *links)
    if (!l.alias.empty() && l.alias == name) return std::optional<Link>(l);
  return std::optional<Link>();
}

base::Result<void> SetLinkAlias(uint32_t ifindex, std::string_view alias) {
  // Copied into a std::string so that rtnl_link_set_ifalias gets a NUL-terminated string.
  std::string a(alias);
  return ChangeLink(ifindex, "set alias", [&](rtnl_link* c) { rtnl_link_set_ifalias(c, a.c_str()); });
}

base::Result<void> SetLinkMtu(uint32_t ifindex, uint32_t mtu) {
  return ChangeLink(ifindex, "set MTU", [&](rtnl_link* c) { rtnl_link_set_mtu(c, mtu); });
}

base::Result<void> SetLinkUp(uint32_t ifindex, bool up) {
  return ChangeLink(ifindex, up ? "set up" : "set down", [&](rtnl_link* c) {
    // Only IFF_UP is changed; the link's other flags are left alone.
    if (up) rtnl_link_set_flags(c, IFF_UP);
    else rtnl_link_unset_flags(c, IFF_UP);
  });
}

base::Result<void> DeleteLink(uint32_t ifindex) {
  Sock s;
  if (auto r = Connect(s); !r) return r;
  LinkObj l(rtnl_link_alloc());
  if (!l.get()) return ErrnoError("delete interface", ENOMEM);
  // The kernel identifies the link to delete by its index alone.
  rtnl_link_set_ifindex(l.get(), static_cast<int>(ifindex));
  int rc = rtnl_link_delete(s.get(), l.get());
  if (rc < 0) return NlError(base::Format("delete interface %d", ifindex), rc);
  return base::Ok();
}

base::Result<void> PrepareTunnelIpv6(const std::string& ifname) {
  // The name is placed into a /proc path, so it must be non-empty, at most 15 characters, free of
  // slashes and not "." or "..".
  if (ifname.empty() || ifname.size() > 15 || ifname.find('/') != std::string::npos || ifname == "." || ifname == "..")
    return ErrnoError("IPv6 settings of " + base::Quote(ifname), EINVAL);
  // Without /proc/sys/net/ipv6 the kernel has no IPv6, which is reported as EAFNOSUPPORT.
  if (access("/proc/sys/net/ipv6", F_OK) != 0) return ErrnoError("IPv6 settings of " + base::Quote(ifname), EAFNOSUPPORT);
  std::string dir = "/proc/sys/net/ipv6/conf/" + ifname + "/";
  // The address mode is written before disable_ipv6 is cleared at the next line; the writes stop
  // at the first failure and leave earlier ones in place.
  if (auto r = WriteSysctl(dir + "addr_gen_mode", "1"); !r) return r;  // no link-local address
  if (auto r = WriteSysctl(dir + "disable_ipv6", "0"); !r) return r;
  // Router advertisements are ignored and, on the next line, no duplicate-address probes are sent.
  if (auto r = WriteSysctl(dir + "accept_ra", "0"); !r) return r;
  return WriteSysctl(dir + "dad_transmits", "0");
}

base::Result<std::vector<Address>> ListAddresses(int family, uint32_t ifindex) {
  Sock s;
  if (auto r = Connect(s); !r) return r.error();
  Cache cache;
  int rc = rtnl_addr_alloc_cache(s.get(), cache.out());
  if (rc < 0) return NlError("list addresses", rc);
  std::vector<Address> out;
  for (nl_object* o = nl_cache_get_first(cache.get()); o; o = nl_cache_get_next(o)) {
    auto* a = reinterpret_cast<rtnl_addr*>(o);
    // AF_UNSPEC and ifindex 0 mean no filtering on family or on interface.
    if (family != AF_UNSPEC && rtnl_addr_get_family(a) != family) continue;
    uint32_t idx = static_cast<uint32_t>(rtnl_addr_get_ifindex(a));
    if (ifindex && idx != ifindex) continue;
    Address ad;
    ad.ifindex = idx;
    ad.prefix.addr = FromNl(rtnl_addr_get_local(a));
    ad.prefix.bits = static_cast<uint8_t>(rtnl_addr_get_prefixlen(a));
    // Addresses whose local part is not a 4- or 16-byte IP address are dropped.
    if (ad.prefix.addr.IsValid()) out.push_back(ad);
  }
  return out;
}

namespace {
base::Result<void> AddressOp(const Address& a, bool add) {
  Sock s;
  if (auto r = Connect(s); !r) return r;
  AddrObj obj(rtnl_addr_alloc());
  NlAddr local(ToNl(a.prefix.addr, a.prefix.bits));
  // Both objects are made before the check; if either is null the owners release the other.
  if (!obj.get() || !local.get()) return ErrnoError("address", ENOMEM);
  rtnl_addr_set_ifindex(obj.get(), static_cast<int>(a.ifindex));
  rtnl_addr_set_family(obj.get(), FamilyOf(a.prefix.addr));
  rtnl_addr_set_local(obj.get(), local.get());
  rtnl_addr_set_prefixlen(obj.get(), a.prefix.bits);
  std::string what = base::Format("%s address %s on interface %d", add ? "add" : "delete", a.prefix.String(), a.ifindex);
  int rc;
  if (add) {
    // NODAD makes a new IPv6 address usable at once, and NLM_F_EXCL makes an address already
    // present fail with EEXIST.
    if (a.prefix.addr.Is6()) rtnl_addr_set_flags(obj.get(), IFA_F_NODAD);
    rc = rtnl_addr_add(s.get(), obj.get(), NLM_F_EXCL);
  } else {
    rc = rtnl_addr_delete(s.get(), obj.get(), 0);
  }
  if (rc < 0) return NlError(what, rc);
  return base::Ok();
}
}  // namespace

base::Result<void> AddAddress(const Address& a) { return AddressOp(a, true); }
base::Result<void> DeleteAddress(const Address& a) { return AddressOp(a, false); }

base::Result<std::vector<Route>> ListRoutes(int family, uint32_t table) {
  Sock s;
  if (auto r = Connect(s); !r) return r.error();
  std::vector<Route> out;
  auto dumped = DumpRoutes(s.get(), family, [&](rtnl_route* kr) {
    Route r;
    if (!RouteFrom(kr, r)) return;
    // table 0 keeps routes of every table.
    if (table && r.table != table) return;
    // The family is checked again on the parsed destination, since the dump request alone may
    // return other families.
    if (family != AF_UNSPEC && FamilyOf(r.dst.addr) != family) return;
    out.push_back(r);
  });
  if (!dumped) return dumped.error();
  return out;
}

base::Result<void> AddRoute(const Route& r) {
  Sock s;
  if (auto c = Connect(s); !c) return c;
  RouteObj obj;
  if (auto b = BuildRoute(r, obj); !b) return b;
  // With flags 0 nothing is replaced, so an identical route already present makes the add fail.
  int rc = rtnl_route_add(s.get(), obj.get(), 0);
  if (rc < 0) return NlError("add route " + r.String(), rc);
  return base::Ok();
}

base::Result<void> DeleteRoute(const Route& r) {
  Sock s;
  if (auto c = Connect(s); !c) return c;
  RouteObj obj;
  if (auto b = BuildRoute(r, obj); !b) return b;
  int rc = rtnl_route_delete(s.get(), obj.get(), 0);
  if (rc < 0) return NlError("delete route " + r.String(), rc);
  return base::Ok();
}

base::Result<void> SetRouteMetric(const Route& r, uint32_t metric) {
  Sock s;
  if (auto c = Connect(s); !c) return c;
  RouteObj found;
  // Only the first kernel route that equals r exactly, current metric included, is taken; it is
  // cloned so all its other kernel attributes carry over.
  auto dumped = DumpRoutes(s.get(), FamilyOf(r.dst.addr), [&](rtnl_route* kr) {
    Route got;
    if (found.get() || !RouteFrom(kr, got) || !SameRoute(got, r)) return;
    found.p = reinterpret_cast<rtnl_route*>(nl_object_clone(reinterpret_cast<nl_object*>(kr)));
  });
  if (!dumped) return dumped;
  if (!found.get()) return ErrnoError("find route " + r.String(), ESRCH);
  // The metric is part of a route's identity: add a copy with the new metric, then drop the old.
  RouteObj copy(reinterpret_cast<rtnl_route*>(nl_object_clone(reinterpret_cast<nl_object*>(found.get()))));
  if (!copy.get()) return ErrnoError("route", ENOMEM);
  rtnl_route_set_priority(copy.get(), metric);
  // Behind routes of equal metric (IPv4), so it does not win over the ones already there.
  int rc = rtnl_route_add(s.get(), copy.get(), r.dst.addr.Is4() ? NLM_F_APPEND : 0);
  // EEXIST is tolerated, such as when a route with the new metric already exists; the old route is
  // still deleted.
  if (rc < 0 && ErrnoFromNl(rc) != EEXIST) return NlError(base::Format("add route %s with metric %d", r.String(), metric), rc);
  rc = rtnl_route_delete(s.get(), found.get(), 0);
  if (rc < 0) return NlError("delete route " + r.String(), rc);
  return base::Ok();
}

base::Result<std::optional<DefaultRoute>> FindDefaultRoute(int family, uint32_t ignore_ifindex) {
  auto routes = ListRoutes(family, kMainTable);
  if (!routes) return routes.error();
  auto links = ListLinks();
  if (!links) return links.error();
  std::optional<DefaultRoute> best;
  for (const Route& r : *routes) {
    // Only main-table default routes (0 bits) with an interface and no blackhole count;
    // ignore_ifindex 0 excludes nothing extra, since ifindex 0 is already skipped.
    if (r.dst.bits != 0 || r.blackhole || r.ifindex == 0 || r.ifindex == ignore_ifindex) continue;
    bool up = false;
    for (const Link& l : *links)
      if (l.index == r.ifindex) up = l.oper_up && !l.loopback;
    if (!up) continue;
    // The lowest metric wins and ties keep the first listed: metrics 100 and 50 give the route
    // with 50.
    if (!best || r.metric < best->metric) best = DefaultRoute{r.ifindex, r.gateway, r.metric};
  }
  return best;
}

namespace {

// Watches rtnetlink notification groups on a background thread and turns each message into a
// Change passed to callback_ on that thread. Start must run once; the destructor wakes the thread
// through stop_fd_, joins it and closes the eventfd.
class NlSubscription : public Subscription {
 public:
  NlSubscription(std::function<void(const Change&)> cb) : callback_(std::move(cb)) {}
  ~NlSubscription() override {
    // stop_fd_ is set only near the end of Start, so after an early failure there is neither an
    // eventfd nor a thread to stop.
    if (stop_fd_ >= 0) {
      uint64_t one = 1;
      (void)!write(stop_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    if (stop_fd_ >= 0) close(stop_fd_);
  }

  base::Result<void> Start(unsigned groups) {
    sock_.p = nl_socket_alloc();
    if (!sock_.p) return ErrnoError("socket", ENOMEM);
    // Notifications are unsolicited and carry no matching sequence numbers, so sequence checking
    // is turned off.
    nl_socket_disable_seq_check(sock_.p);
    nl_socket_modify_cb(sock_.p, NL_CB_VALID, NL_CB_CUSTOM, &NlSubscription::OnMessage, this);
    int rc = nl_connect(sock_.p, NETLINK_ROUTE);
    if (rc < 0) return NlError("connect", rc);
    // A 4 MiB receive buffer makes overruns during bursts of changes less likely.
    nl_socket_set_buffer_size(sock_.p, 4 << 20, 0);
    // Each membership is tried only while rc is still non-negative, so the first failure is the
    // one reported.
    if (groups & kLinks) rc = rc < 0 ? rc : nl_socket_add_memberships(sock_.p, RTNLGRP_LINK, 0);
    if (groups & kAddresses) rc = rc < 0 ? rc : nl_socket_add_memberships(sock_.p, RTNLGRP_IPV4_IFADDR, RTNLGRP_IPV6_IFADDR, 0);
    if (groups & kRoutes) rc = rc < 0 ? rc : nl_socket_add_memberships(sock_.p, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE, 0);
    if (rc < 0) return NlError("subscribe", rc);
    // Non-blocking, so nl_recvmsgs_default returns -NLE_AGAIN once the queue is drained instead of
    // stalling the poll loop.
    nl_socket_set_nonblocking(sock_.p);
    stop_fd_ = eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return ErrnoError("eventfd", errno);
    // The thread starts last, once the socket and stop_fd_ it polls both exist.
    thread_ = std::thread([this] { Run(); });
    return base::Ok();
  }

 private:
  void Run() {
    pollfd fds[2] = {{nl_socket_get_fd(sock_.p), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
      int n = poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      // A poll error or any readiness of the stop eventfd ends the loop, even with notifications
      // still pending.
      if (n < 0 || fds[1].revents) return;
      if (!fds[0].revents) continue;
      int rc = nl_recvmsgs_default(sock_.p);
      // Any receive error other than -NLE_AGAIN sends a default-constructed Change as a signal to
      // re-read all state.
      if (rc < 0 && rc != -NLE_AGAIN) {
        // Lost notifications (buffer overrun): tell the receiver to re-read everything.
        Change c;
        callback_(c);
      }
    }
  }

  static int OnMessage(nl_msg* msg, void* arg) {
    auto* self = static_cast<NlSubscription*>(arg);
    nlmsghdr* h = nlmsg_hdr(msg);
    Change c;
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        // Each case checks that the message is long enough for its fixed header before reading it;
        // short or unknown messages are skipped.
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return NL_OK;
        auto* ifi = static_cast<ifinfomsg*>(nlmsg_data(h));
        c.kind = Change::Kind::kLink;
        c.removed = h->nlmsg_type == RTM_DELLINK;
        c.ifindex = static_cast<uint32_t>(ifi->ifi_index);
        c.admin_up = ifi->ifi_flags & IFF_UP;
        c.oper_up = (ifi->ifi_flags & IFF_UP) && (ifi->ifi_flags & IFF_RUNNING);
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return NL_OK;
        auto* ifa = static_cast<ifaddrmsg*>(nlmsg_data(h));
        c.kind = Change::Kind::kAddress;
        c.removed = h->nlmsg_type == RTM_DELADDR;
        c.family = ifa->ifa_family;
        c.ifindex = ifa->ifa_index;
        c.prefix_len = ifa->ifa_prefixlen;
        break;
      }
      case RTM_NEWROUTE:
      case RTM_DELROUTE: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return NL_OK;
        auto* rt = static_cast<rtmsg*>(nlmsg_data(h));
        c.kind = Change::Kind::kRoute;
        c.removed = h->nlmsg_type == RTM_DELROUTE;
        c.family = rt->rtm_family;
        c.prefix_len = rt->rtm_dst_len;
        c.table = rt->rtm_table;
        // RTA_TABLE, when present, replaces the 8-bit rtm_table, which cannot hold table ids above
        // 255.
        if (nlattr* t = nlmsg_find_attr(h, sizeof(rtmsg), RTA_TABLE)) c.table = nla_get_u32(t);
        if (nlattr* oif = nlmsg_find_attr(h, sizeof(rtmsg), RTA_OIF)) c.ifindex = nla_get_u32(oif);
        break;
      }
      default:
        return NL_OK;
    }
    self->callback_(c);
    return NL_OK;
  }

  std::function<void(const Change&)> callback_;
  Sock sock_;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<Subscription>> Subscribe(unsigned groups, std::function<void(const Change&)> callback) {
  auto sub = std::make_unique<NlSubscription>(std::move(callback));
  // If Start fails, sub is destroyed here, and its destructor finds no thread to join.
  if (auto r = sub->Start(groups); !r) return r.error();
  return std::unique_ptr<Subscription>(std::move(sub));
}

}  // namespace platform::netlink
