/*
 * Applies a configuration to the tunnel interface and undoes it again. Before Configure, a link
 * subscription remembers which links came up. Configure then stores the adapter and the
 * configuration and runs Setup for each family, which starts a DefaultRouteMonitor and sets the
 * MTU, link state, addresses, endpoint exclusion routes, tunnel routes, other routes' metrics and
 * DNS. Each change is journalled before it is made and struck off once undone, so the changes of a
 * killed run can be replayed. Setup failures go to a two-entry error queue signalled through
 * event_fd, and Destroy stops the notifications before removing what was added.
 */
#include "tunnelservice/interface_watcher.h"

#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/log.h"
#include "base/mutex.h"
#include "tunnelservice/default_route_monitor.h"
#include "hoststate/dns.h"

namespace tunnelservice {
namespace nl = platform::netlink;
namespace {

const char* FamilyName(int family) { return family == AF_INET ? "v4" : "v6"; }

// The metric of the tunnel's own routes. The kernel stores an IPv6 route given metric 0 as 1024,
// behind the usual physical default routes, so IPv6 routes get 1, still ahead of every other one.
uint32_t TunnelRouteMetric(int family) { return family == AF_INET ? 0 : 1; }
// This metric is given to other interfaces' default routes while the tunnel carries the default
// route.
constexpr uint32_t kOtherDefaultRouteMetric = 100;
constexpr uint8_t kProtocolNetworkManagement = 3;

}  // namespace

// A change made by the watcher, with its journal id (0 without a journal).
struct Tracked {
  nl::Route route;
  uint64_t journal_id = 0;
};
struct TrackedAddress {
  nl::Address address;
  uint64_t journal_id = 0;
};

struct InterfaceWatcher::Impl {
  explicit Impl(hoststate::Journal* j) : journal(j) {}

  hoststate::Journal* const journal;

  base::Mutex mu;
  device::SocketBinder* binder GUARDED_BY(mu) = nullptr;
  std::optional<conf::Config> config GUARDED_BY(mu);
  std::optional<Adapter> tun GUARDED_BY(mu);
  std::unique_ptr<nl::Subscription> link_subscription GUARDED_BY(mu);
  std::unique_ptr<DefaultRouteMonitor> monitor4 GUARDED_BY(mu), monitor6 GUARDED_BY(mu);
  // (ifindex, family) of links that came up before Configure.
  std::vector<std::pair<uint32_t, int>> stored_events GUARDED_BY(mu);
  std::map<uint32_t, bool> link_up GUARDED_BY(mu);  // before Configure: each link's last seen state
  bool tun_up GUARDED_BY(mu) = false;
  bool destroyed GUARDED_BY(mu) = false;
  std::vector<Tracked> exclusion_routes GUARDED_BY(mu);
  std::vector<Tracked> routes GUARDED_BY(mu);
  std::vector<TrackedAddress> addresses GUARDED_BY(mu);
  std::unique_ptr<hoststate::DnsConfigurator> dns GUARDED_BY(mu);

  // The error queue has a lock of its own (with a condition variable), never held with `mu` taken after it.
  std::mutex err_mu;
  std::condition_variable err_cv;
  std::deque<WatcherError> errors;  // guarded by err_mu; at most kErrorCapacity
  int event_fd = -1;
  static constexpr size_t kErrorCapacity = 2;

  void OnLinkChange(const nl::Change& c) EXCLUDES(mu);
  void Setup(int family) REQUIRES(mu);
  base::Result<void> ConfigureInterface(int family) REQUIRES(mu);
  base::Result<void> SetAddresses(int family, const std::vector<base::IpPrefix>& want) REQUIRES(mu);
  base::Result<void> ReplaceRoutes(int family, const std::vector<base::IpPrefix>& dsts) REQUIRES(mu);
  std::vector<Tracked> AddEndpointExclusionRoutes(int family) REQUIRES(mu);
  void RemoveRoutes(std::vector<Tracked>& routes, bool exclusion) REQUIRES(mu);
  void AdjustOtherDefaultRoutesMetric(int family) REQUIRES(mu);
  void QueueError(uint32_t code, const base::Error& cause);
  uint64_t Record(const hoststate::JournalEntry& e, base::Error& err);
  // Strikes undone changes off the journal in one write (ids of 0 are ignored).
  void Done(const std::vector<uint64_t>& ids);
  std::unique_ptr<DefaultRouteMonitor>& Monitor(int family) REQUIRES(mu) { return family == AF_INET ? monitor4 : monitor6; }
};

base::Result<std::unique_ptr<InterfaceWatcher>> WatchInterface(hoststate::Journal* journal) {
  std::unique_ptr<InterfaceWatcher> w(new InterfaceWatcher(journal));
  InterfaceWatcher::Impl* impl = w->impl_.get();
  impl->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // On failure the watcher is destroyed here; event_fd stays -1 and is not closed.
  if (impl->event_fd < 0) return base::Errorf("eventfd: %s", std::string(strerror(errno)));
  auto sub = nl::Subscribe(nl::kLinks, [impl](const nl::Change& c) { impl->OnLinkChange(c); });
  if (!sub) return sub.error();
  // The lock is taken only because link_subscription is guarded by mu; a notification that arrives
  // first is handled normally.
  base::MutexLock lock(impl->mu);
  impl->link_subscription = std::move(*sub);
  return w;
}

InterfaceWatcher::InterfaceWatcher(hoststate::Journal* journal) : impl_(std::make_unique<Impl>(journal)) {}

InterfaceWatcher::~InterfaceWatcher() {
  Destroy();
  if (impl_->event_fd >= 0) close(impl_->event_fd);
}

int InterfaceWatcher::ErrorEventFd() const { return impl_->event_fd; }

void InterfaceWatcher::Impl::OnLinkChange(const nl::Change& c) {
  if (c.kind != nl::Change::Kind::kLink) return;
  base::MutexLock lock(mu);
  if (destroyed) return;
  // Before Configure there is no adapter yet. Only the rising edges of each link are remembered,
  // for both families, to be replayed once the tunnel's index is known.
  if (!tun) {
    if (c.ifindex == 0) return;
    bool& was = link_up[c.ifindex];
    // A removed link counts as down, so it can rise again later.
    bool now = c.oper_up && !c.removed;
    if (now && !was) {
      stored_events.emplace_back(c.ifindex, AF_INET);
      stored_events.emplace_back(c.ifindex, AF_INET6);
    }
    was = now;
    return;
  }
  // Changes without an index pass through, as do those of the tunnel link.
  if (c.ifindex != 0 && c.ifindex != tun->ifindex) return;
  // The notification may be stale by now: compare with the link's present state.
  auto link = nl::GetLink(tun->ifindex);
  bool now = link && link->oper_up;
  // Setup runs on each down-to-up transition, so a link that comes back up gets its addresses,
  // routes and DNS again.
  if (now && !tun_up) {
    tun_up = true;
    Setup(AF_INET);
    Setup(AF_INET6);
  }
  tun_up = now;
}

void InterfaceWatcher::Configure(device::SocketBinder* binder, const conf::Config& config, Adapter adapter) {
  Impl& s = *impl_;
  base::MutexLock lock(s.mu);
  if (s.destroyed) return;
  s.binder = binder;
  s.config = config;
  s.tun = adapter;
  s.dns = std::make_unique<hoststate::DnsConfigurator>(s.journal, adapter.ifindex, adapter.name);
  auto link = nl::GetLink(adapter.ifindex);
  // This is read before Setup, so ConfigureInterface brings the link up only when it is not
  // already up.
  s.tun_up = link && link->oper_up;
  bool done4 = false, done6 = false;
  for (const auto& [ifindex, family] : s.stored_events) {
    if (ifindex != adapter.ifindex) continue;
    s.Setup(family);
    (family == AF_INET ? done4 : done6) = true;
  }
  s.stored_events.clear();
  s.link_up.clear();
  bool has4 = false, has6 = false;
  for (const auto& a : config.Interface.Addresses) (a.addr.Is4() ? has4 : has6) = true;
  // Families that have interface addresses but were not covered by a stored event are set up now.
  if (has4 && !done4) s.Setup(AF_INET);
  if (has6 && !done6) s.Setup(AF_INET6);
}

void InterfaceWatcher::Impl::Setup(int family) {
  // The old monitor is destroyed before a new one starts, so two monitors never bind the same
  // family at once.
  Monitor(family).reset();
  if (binder) {
    // Blackholing is allowed only when the peers route the whole family into the tunnel.
    bool blackhole = HasDefaultRoute(family, config->Peers);
    auto m = DefaultRouteMonitor::Start(family, binder, tun->ifindex, blackhole);
    // Without a monitor, the family's addresses are not configured either.
    if (!m) {
      QueueError(kErrorBindSocketsToDefaultRoutes, m.error());
      return;
    }
    Monitor(family) = std::move(*m);
  }
  base::log::Printf("Setting device %s addresses", FamilyName(family));
  if (auto r = ConfigureInterface(family); !r) QueueError(kErrorSetNetConfig, r.error());
}

base::Result<void> InterfaceWatcher::Impl::ConfigureInterface(int family) {
  const conf::Config& c = *config;
  std::vector<base::IpPrefix> addrs;
  bool has4 = false, has6 = false;
  for (const auto& a : c.Interface.Addresses) {
    (a.addr.Is4() ? has4 : has6) = true;
    if (nl::FamilyOf(a.addr) == family) addrs.push_back(a);
  }
  // A family without interface addresses is left untouched.
  if (addrs.empty()) return base::Ok();

  std::vector<base::IpPrefix> dsts;
  bool default4 = false, default6 = false;
  for (const auto& peer : c.Peers) {
    for (const auto& ip : peer.AllowedIPs) {
      base::IpPrefix p = ip.Masked();
      bool v4 = p.addr.Is4();
      // Allowed IPs of a family that has no interface address are skipped, and they do not count
      // as a default route either.
      if ((v4 && !has4) || (!v4 && !has6)) continue;
      if (p.bits == 0) (v4 ? default4 : default6) = true;
      if (nl::FamilyOf(p.addr) == family) dsts.push_back(p);
    }
  }
  std::sort(dsts.begin(), dsts.end());
  dsts.erase(std::unique(dsts.begin(), dsts.end()), dsts.end());
  bool has_default = family == AF_INET ? default4 : default6;

  // Routes need the link up, and the MTU must be right before the first packet.
  if (auto r = nl::SetLinkMtu(tun->ifindex, conf::InterfaceMTU(c.Interface)); !r) return r;
  // IPv6 preparation always runs in the IPv6 pass, and also in the IPv4 pass while the link is
  // down; only the IPv6 pass acts on its failure.
  if (family == AF_INET6 || !tun_up) {
    auto r = nl::PrepareTunnelIpv6(tun->name);
    // On a kernel without IPv6, the IPv6 pass succeeds with nothing set.
    if (!r && family == AF_INET6 && nl::ErrnoOf(r.error()) == EAFNOSUPPORT) {
      base::log::Printf("Warning: this kernel has no IPv6; the tunnel's IPv6 settings are left out");
      return base::Ok();
    }
    if (!r && family == AF_INET6) return r;
  }
  if (!tun_up) {
    if (auto r = nl::SetLinkUp(tun->ifindex, true); !r) return r;
    tun_up = true;
  }

  if (auto r = SetAddresses(family, addrs); !r) return r;

  std::vector<Tracked> exclusions;
  // Exclusion routes go in before the tunnel's routes, so endpoint traffic keeps a physical path
  // once a default route points into the tunnel. TableOff skips both.
  if (has_default && !c.Interface.TableOff) exclusions = AddEndpointExclusionRoutes(family);
  if (!c.Interface.TableOff) {
    if (auto r = ReplaceRoutes(family, dsts); !r) {
      // Exclusions added in this pass are withdrawn again when the tunnel's routes fail.
      RemoveRoutes(exclusions, true);
      return r;
    }
    if (has_default) AdjustOtherDefaultRoutesMetric(family);
  }
  // Once the routes are in, the exclusions are kept for Destroy, even if the DNS step below fails.
  exclusion_routes.insert(exclusion_routes.end(), exclusions.begin(), exclusions.end());

  if (!c.Interface.DNS.empty()) {
    std::vector<base::IpAddr> servers;
    for (const auto& d : c.Interface.DNS)
      if (nl::FamilyOf(d) == family) servers.push_back(d);
    // Set is called for each family with that family's servers, which may be none, and with
    // whether the tunnel carries the default route.
    if (auto r = dns->Set(family, servers, c.Interface.DNSSearch, has_default); !r) return r;
  }
  return base::Ok();
}

uint64_t InterfaceWatcher::Impl::Record(const hoststate::JournalEntry& e, base::Error& err) {
  // Without a journal the id is 0, which Done ignores, and err is left untouched.
  if (!journal) return 0;
  auto id = journal->Record({e});
  if (!id) {
    err = id.error();
    return 0;
  }
  return *id;
}

void InterfaceWatcher::Impl::Done(const std::vector<uint64_t>& ids) {
  if (journal && !ids.empty()) (void)journal->Done(ids);
}

base::Result<void> InterfaceWatcher::Impl::SetAddresses(int family, const std::vector<base::IpPrefix>& want) {
  auto have = nl::ListAddresses(family, tun->ifindex);
  if (!have) return have.error();
  for (const auto& a : *have) {
    // IPv6 link-local addresses (fe80::/10: first byte 0xfe, top two bits of the second byte 10)
    // are kept, and so are wanted ones.
    bool link_local = family == AF_INET6 && a.prefix.addr.bytes[0] == 0xfe && (a.prefix.addr.bytes[1] & 0xc0) == 0x80;
    if (link_local || std::find(want.begin(), want.end(), a.prefix) != want.end()) continue;
    // An address that is already gone counts as deleted, and its journal entries are struck.
    if (auto r = nl::DeleteAddress(a); !r && !nl::IsNotFound(r.error())) return r;
    std::vector<uint64_t> undone;
    std::erase_if(addresses, [&](const TrackedAddress& t) {
      if (t.address.ifindex != a.ifindex || t.address.prefix != a.prefix) return false;
      undone.push_back(t.journal_id);
      return true;
    });
    Done(undone);
  }
  for (const auto& p : want) {
    bool present = std::any_of(have->begin(), have->end(), [&](const nl::Address& a) { return a.prefix == p; });
    if (present) continue;
    nl::Address a{tun->ifindex, p};
    hoststate::JournalEntry e;
    e.kind = hoststate::JournalEntry::Kind::kAddress;
    e.ifname = tun->name;
    e.prefix = p;
    base::Error jerr;
    // The entry is written before the kernel change, so a crash in between still leaves it for
    // replay.
    uint64_t id = Record(e, jerr);
    if (jerr) return jerr;
    auto r = nl::AddAddress(a);
    if (!r && nl::ErrnoOf(r.error()) == EEXIST) {
      // The address is held by another interface that is not up. Those copies are removed and the
      // add is tried once more.
      CleanupAddressesOnDisconnectedInterfaces(family, want);
      r = nl::AddAddress(a);
    }
    if (!r) {
      // A failed add strikes its entry, since nothing was changed.
      Done({id});
      return r;
    }
    addresses.push_back({a, id});
  }
  return base::Ok();
}

base::Result<void> InterfaceWatcher::Impl::ReplaceRoutes(int family, const std::vector<base::IpPrefix>& dsts) {
  auto existing = nl::ListRoutes(family, nl::kMainTable);
  if (!existing) return existing.error();
  for (const auto& r : *existing) {
    // Every route on the tunnel link in the main table is replaced, except the kernel's own routes
    // for address prefixes.
    if (r.ifindex != tun->ifindex || r.protocol == RTPROT_KERNEL) continue;
    if (auto d = nl::DeleteRoute(r); !d && !nl::IsNotFound(d.error())) return d;
  }
  std::vector<uint64_t> undone;
  std::erase_if(routes, [&](const Tracked& t) {
    if (nl::FamilyOf(t.route.dst.addr) != family) return false;
    undone.push_back(t.journal_id);
    return true;
  });
  Done(undone);

  std::vector<nl::Route> add;
  for (const auto& d : dsts) {
    nl::Route r;
    r.dst = d;
    r.ifindex = tun->ifindex;
    r.metric = TunnelRouteMetric(family);
    r.protocol = kProtocolNetworkManagement;
    add.push_back(r);
  }
  uint64_t first_id = 0;
  if (journal && !add.empty()) {
    std::vector<hoststate::JournalEntry> entries;
    for (const auto& r : add) {
      hoststate::JournalEntry e;
      e.kind = hoststate::JournalEntry::Kind::kRoute;
      e.ifname = tun->name;
      e.route = r;
      entries.push_back(e);
    }
    // All routes are recorded in one journal write. The code takes their ids as consecutive from
    // the returned one, for example 40, 41 and 42 for three routes.
    auto id = journal->Record(entries);
    if (!id) return id.error();
    first_id = *id;
  }
  base::Result<void> result;
  std::vector<uint64_t> unused;
  for (size_t i = 0; i < add.size(); i++) {
    uint64_t id = first_id ? first_id + i : 0;
    // After the first real failure, the remaining routes are not tried, and their entries are
    // struck along with the other unused ones.
    if (!result) {
      if (id) unused.push_back(id);
      continue;
    }
    auto r = nl::AddRoute(add[i]);
    if (r) {
      routes.push_back({add[i], id});
      continue;
    }
    if (id) unused.push_back(id);
    // An equal route on the tunnel exists already (the kernel's route of an address's prefix).
    if (nl::ErrnoOf(r.error()) != EEXIST) result = r;
  }
  Done(unused);
  return result;
}

std::vector<Tracked> InterfaceWatcher::Impl::AddEndpointExclusionRoutes(int family) {
  std::vector<Tracked> out;
  auto gw = nl::FindDefaultRoute(family, tun->ifindex);
  // A lookup failure, or the lack of a physical default route, only produces a warning: the tunnel
  // goes on without exclusion routes.
  base::Error err = !gw ? gw.error() : !*gw ? base::Errorf("no physical default route found") : base::Error();
  if (err) {
    base::log::Printf("Warning: cannot add endpoint exclusion routes: %v", err);
    return out;
  }
  const nl::DefaultRoute& d = **gw;
  auto link = nl::GetLink(d.ifindex);
  std::string ifname = link ? link->name : "";
  for (const auto& peer : config->Peers) {
    auto ip = base::IpAddr::Parse(peer.Endpoint.Host);
    if (!ip) continue;  // host names are not resolved here: no exclusion route for them
    base::IpAddr addr = ip->Unmapped();
    if (nl::FamilyOf(addr) != family) continue;
    nl::Route r;
    // This is a host route, /32 for IPv4 or /128 for IPv6, through the physical gateway with
    // metric 0.
    r.dst = base::IpPrefix{addr, static_cast<uint8_t>(addr.BitLen())};
    r.gateway = d.gateway;
    r.ifindex = d.ifindex;
    r.metric = 0;
    r.protocol = kProtocolNetworkManagement;
    // Set up again (the tunnel link came back up): the route from the first time is still there.
    if (std::any_of(exclusion_routes.begin(), exclusion_routes.end(), [&](const Tracked& t) { return t.route == r; })) continue;
    hoststate::JournalEntry e;
    e.kind = hoststate::JournalEntry::Kind::kRoute;
    // The route is journalled under the physical link's name, not the tunnel's, so the helper's
    // replay policy accepts it only as a host route.
    e.ifname = ifname;
    e.route = r;
    base::Error jerr;
    uint64_t id = Record(e, jerr);
    // When recording fails, the route is not added; id is then 0 and Done ignores it.
    base::Result<void> added = jerr ? base::Result<void>(jerr) : nl::AddRoute(r);
    if (!added) {
      Done({id});
      base::log::Printf("Warning: failed to add exclusion route for %s: %v", addr.String(), added.error());
      continue;
    }
    base::log::Printf("Added endpoint exclusion route: %s/%d via %s", addr.String(), addr.BitLen(),
                      d.gateway.IsValid() ? d.gateway.String() : nl::AnyAddr(family).String());
    out.push_back({r, id});
  }
  return out;
}

void InterfaceWatcher::Impl::RemoveRoutes(std::vector<Tracked>& list, bool exclusion) {
  std::vector<uint64_t> undone;
  for (const auto& t : list) {
    auto r = nl::DeleteRoute(t.route);
    // A route that is already gone counts as removed. A route that failed to go keeps its journal
    // entry for a later replay, although the list is still cleared.
    if (!r && !nl::IsNotFound(r.error())) {
      if (exclusion) base::log::Printf("Warning: failed to remove exclusion route: %v", r.error());
      continue;
    }
    undone.push_back(t.journal_id);
  }
  Done(undone);
  list.clear();
}

void InterfaceWatcher::Impl::AdjustOtherDefaultRoutesMetric(int family) {
  auto routes_now = nl::ListRoutes(family, nl::kMainTable);
  if (!routes_now) {
    base::log::Printf("Warning: failed to adjust other default routes metric: %v", routes_now.error());
    return;
  }
  for (const auto& r : *routes_now) {
    // Only other interfaces' default routes with a metric below 100 are raised: metric 0 becomes
    // 100, while 600 is left alone.
    if (r.dst.bits != 0 || r.ifindex == tun->ifindex || r.metric >= kOtherDefaultRouteMetric) continue;
    if (auto s = nl::SetRouteMetric(r, kOtherDefaultRouteMetric); !s)
      base::log::Printf("Failed to update route metric on interface %d: %v", r.ifindex, s.error());
  }
}

void CleanupAddressesOnDisconnectedInterfaces(int family, const std::vector<base::IpPrefix>& addresses) {
  if (addresses.empty()) return;
  auto links = nl::ListLinks();
  auto addrs = nl::ListAddresses(family, 0);
  // If either list fails, nothing is removed; delete failures are ignored.
  if (!links || !addrs) return;
  for (const auto& l : *links) {
    if (l.oper_up) continue;
    for (const auto& a : *addrs) {
      if (a.ifindex != l.index) continue;
      if (std::find(addresses.begin(), addresses.end(), a.prefix) == addresses.end()) continue;
      base::log::Printf("Cleaning up stale address %s from interface '%s'", a.prefix.String(),
                        l.alias.empty() ? l.name : l.alias);
      (void)nl::DeleteAddress(a);
    }
  }
}

void InterfaceWatcher::Impl::QueueError(uint32_t code, const base::Error& cause) {
  std::lock_guard lock(err_mu);
  // At most two errors wait; a third one is logged and dropped.
  if (errors.size() >= kErrorCapacity) {
    base::log::Printf("Warning: interface watcher error dropped (queue full): %v", cause);
    return;
  }
  errors.push_back({code, cause});
  // Only the push that makes the queue non-empty bumps event_fd, and the pop that empties the
  // queue drains it, so the descriptor is readable while errors wait.
  if (errors.size() == 1) {
    uint64_t one = 1;
    (void)!write(event_fd, &one, sizeof one);
  }
  err_cv.notify_all();
}

std::optional<WatcherError> InterfaceWatcher::PollError() { return WaitError(std::chrono::milliseconds(0)); }

std::optional<WatcherError> InterfaceWatcher::WaitError(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  std::unique_lock lock(s.err_mu);
  // A zero limit, as PollError uses, checks once without waiting.
  if (!s.err_cv.wait_for(lock, limit, [&] { return !s.errors.empty(); })) return std::nullopt;
  WatcherError e = std::move(s.errors.front());
  s.errors.pop_front();
  if (s.errors.empty()) {
    uint64_t v;
    (void)!read(s.event_fd, &v, sizeof v);
  }
  return e;
}

void InterfaceWatcher::Destroy() {
  Impl& s = *impl_;
  std::unique_ptr<nl::Subscription> sub;
  std::unique_ptr<DefaultRouteMonitor> m4, m6;
  {
    base::MutexLock lock(s.mu);
    // A second call returns at once.
    if (s.destroyed) return;
    // Once this is set, OnLinkChange and Configure do nothing, so no new setup runs alongside the
    // teardown below.
    s.destroyed = true;
    sub = std::move(s.link_subscription);
    m4 = std::move(s.monitor4);
    m6 = std::move(s.monitor6);
  }
  // Outside the mutex: the notification threads take it.
  sub.reset();
  m4.reset();
  m6.reset();
  base::MutexLock lock(s.mu);
  s.RemoveRoutes(s.exclusion_routes, true);
  // Without Configure there is nothing else to undo.
  if (!s.tun) return;
  s.RemoveRoutes(s.routes, false);
  std::vector<uint64_t> undone;
  for (const auto& a : s.addresses) {
    auto r = nl::DeleteAddress(a.address);
    // Only addresses that are gone get their entries struck; the others stay journalled for
    // replay.
    if (r || nl::IsNotFound(r.error())) undone.push_back(a.journal_id);
  }
  s.Done(undone);
  s.addresses.clear();
  if (s.dns) s.dns->Clear();
}

bool HasDefaultRoute(int family, const std::vector<conf::Peer>& peers) {
  bool lower = false, upper = false;
  for (const auto& peer : peers) {
    for (const auto& ip : peer.AllowedIPs) {
      base::IpPrefix p = ip.Masked();
      if (nl::FamilyOf(p.addr) != family) continue;
      if (p.bits == 0) return true;
      if (p.bits == 1) (p.addr.bytes[0] & 0x80 ? upper : lower) = true;
    }
  }
  return lower && upper;
}

}  // namespace tunnelservice
