/*
 * Applies a HostPlan to the machine. It creates the TUN adapter and sets its alias, MTU and
 * addresses. With auto-route, it points each address family's traffic into the adapter while the
 * excluded addresses stay on the physical gateway. It can also rewrite the resolver file. Record
 * writes each change to the journal before it is made and also pushes it onto undo_. If a step
 * fails, Setup returns the error and destroys the half-built object, and that destructor reverses
 * only the steps already recorded, newest first.
 */
#include "vless/core/host_network.h"

#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/log.h"
#include "platform/files.h"
#include "platform/tun.h"
#include "hoststate/dns.h"
#include "tundev/tundev.h"

namespace vless::core {
namespace nl = platform::netlink;

// The entry is journaled first and kept with its id only on success, so a caller that gets an
// error must not make the change.
base::Error HostNetwork::Record(const hoststate::JournalEntry& e) {
  auto id = journal_->Record({e});
  if (!id) return base::Errorf("journal: %w", id.error());
  undo_.push_back({*id, e});
  return {};
}

base::Result<std::unique_ptr<HostNetwork>> HostNetwork::Setup(const HostPlan& plan, hoststate::Journal* journal) {
  std::unique_ptr<HostNetwork> h(new HostNetwork());
  h->journal_ = journal;
  std::string kernel_name = tundev::KernelName(plan.name);

  // The link is journaled before the adapter is opened, so a crash between the two still leaves a
  // record naming the interface.
  if (base::Error e = h->Record({.kind = hoststate::JournalEntry::Kind::kLink, .ifname = kernel_name})) return e;
  auto tun = platform::OpenTun(kernel_name, true);
  if (!tun) return base::Errorf("create TUN %q: %w", plan.name, tun.error());
  h->tun_fd_ = *tun;
  auto link = nl::FindLink(kernel_name);
  // A lookup that succeeds with no link is treated the same as a failed one.
  if (!link || !*link) return base::Errorf("create TUN %q: the interface did not appear", plan.name);
  h->ifindex_ = (*link)->index;
  // The full name goes into the alias only when tundev::KernelName returned a different kernel
  // name.
  if (kernel_name != plan.name)
    if (auto r = nl::SetLinkAlias(h->ifindex_, plan.name); !r) return base::Errorf("TUN alias: %w", r.error());
  if (auto r = nl::SetLinkMtu(h->ifindex_, static_cast<uint32_t>(plan.mtu)); !r) return base::Errorf("TUN mtu: %w", r.error());
  nl::Address addr{h->ifindex_, base::IpPrefix{plan.self, static_cast<uint8_t>(plan.prefix_len)}};
  if (base::Error e = h->Record({.kind = hoststate::JournalEntry::Kind::kAddress, .ifname = kernel_name, .prefix = addr.prefix}))
    return e;
  if (auto r = nl::AddAddress(addr); !r) return base::Errorf("TUN address: %w", r.error());
  if (plan.self6.IsValid()) {
    auto r = nl::PrepareTunnelIpv6(kernel_name);
    // EAFNOSUPPORT turns IPv6 off rather than failing the setup; any other error aborts.
    if (!r && nl::ErrnoOf(r.error()) != EAFNOSUPPORT) return base::Errorf("TUN IPv6: %w", r.error());
    h->ipv6_ = r.ok();  // a kernel without IPv6 has nothing to leak
  }
  if (h->ipv6_) {
    nl::Address addr6{h->ifindex_, base::IpPrefix{plan.self6, 64}};
    if (base::Error e = h->Record({.kind = hoststate::JournalEntry::Kind::kAddress, .ifname = kernel_name, .prefix = addr6.prefix}))
      return e;
    if (auto r = nl::AddAddress(addr6); !r) return base::Errorf("TUN IPv6 address: %w", r.error());
  }
  if (auto r = nl::SetLinkUp(h->ifindex_, true); !r) return base::Errorf("TUN up: %w", r.error());

  if (plan.auto_route) {
    // The current IPv4 default route supplies the gateway and interface for the excluded
    // addresses; without one the setup fails.
    auto def = nl::FindDefaultRoute(AF_INET, h->ifindex_);
    if (!def) return base::Errorf("TUN auto-route: %w", def.error());
    if (!*def) return base::errors::New("TUN auto-route: no default route to keep the proxy servers on");
    auto phys = nl::GetLink((*def)->ifindex);
    if (!phys) return base::Errorf("TUN auto-route: %w", phys.error());
    h->physical_ = phys->name;
    std::vector<nl::Route> routes;
    // Each excluded address becomes a /32 through the old gateway, more specific than the /1
    // halves, so it bypasses the adapter.
    for (const auto& ip : plan.exclude)
      if (ip.Is4()) routes.push_back(nl::Route{.dst = base::IpPrefix{ip, 32}, .gateway = (*def)->gateway, .ifindex = (*def)->ifindex});
    // The two /1 halves cover all of IPv4 and beat a /0 default by prefix length, so the existing
    // default route is left in place and is not deleted.
    for (const char* half : {"0.0.0.0/1", "128.0.0.0/1"})
      routes.push_back(nl::Route{.dst = *base::IpPrefix::Parse(half), .ifindex = h->ifindex_});
    if (base::Error e = h->AddRoutes(routes, kernel_name)) return e;
  }
  if (plan.auto_route && h->ipv6_) {
    // IPv6 goes into the adapter too, so no destination leaves beside the tunnel over IPv6; the
    // proxy servers' IPv6 addresses stay on the physical IPv6 default route when there is one.
    auto def = nl::FindDefaultRoute(AF_INET6, h->ifindex_);
    if (!def) return base::Errorf("TUN auto-route: %w", def.error());
    std::vector<nl::Route> routes;
    // Without an IPv6 default route, no IPv6 exclusions are made and physical6_ stays empty, but
    // both halves still go into the adapter.
    if (*def) {
      auto phys = nl::GetLink((*def)->ifindex);
      if (!phys) return base::Errorf("TUN auto-route: %w", phys.error());
      h->physical6_ = phys->name;
      for (const auto& ip : plan.exclude)
        if (ip.Is6()) routes.push_back(nl::Route{.dst = base::IpPrefix{ip, 128}, .gateway = (*def)->gateway, .ifindex = (*def)->ifindex});
    }
    for (const char* half : {"::/1", "8000::/1"})
      routes.push_back(nl::Route{.dst = *base::IpPrefix::Parse(half), .ifindex = h->ifindex_});
    if (base::Error e = h->AddRoutes(routes, kernel_name)) return e;
  }

  if (plan.dns.IsValid()) {
    std::string path = hoststate::ResolvConfPath();
    auto old = platform::ReadFile(path);
    // A missing file is accepted: existed=false makes the undo remove the file instead of
    // restoring content.
    if (!old && !platform::IsNotExist(old.error())) return base::Errorf("TUN DNS: %w", old.error());
    hoststate::JournalEntry e{.kind = hoststate::JournalEntry::Kind::kDnsFile, .path = path,
                                  .content = old ? *old : "", .existed = old.ok()};
    if (base::Error err = h->Record(e)) return err;
    if (base::Error err = platform::WriteFileAtomic(path, "nameserver " + plan.dns.String() + "\n"))
      return base::Errorf("TUN DNS: %w", err);
  }
  return h;
}

base::Error HostNetwork::AddRoutes(const std::vector<nl::Route>& routes, const std::string& kernel_name) {
  for (const auto& r : routes) {
    // Routes through another interface look up that interface's name by index, so the journal
    // entry is complete.
    std::string via = kernel_name;  // the journal names the route's interface
    if (r.ifindex != ifindex_) {
      auto link = nl::GetLink(r.ifindex);
      if (!link) return base::Errorf("TUN route %s: %w", r.String(), link.error());
      via = link->name;
    }
    if (base::Error e = Record({.kind = hoststate::JournalEntry::Kind::kRoute, .ifname = via, .route = r})) return e;
    // A failed add strikes off and drops the entry just journaled, so the destructor will not
    // delete a route it did not add; EEXIST is then tolerated and any other error returns.
    if (auto added = nl::AddRoute(r); !added) {
      (void)journal_->Done({undo_.back().id});  // not ours to remove
      undo_.pop_back();
      if (nl::ErrnoOf(added.error()) != EEXIST) return base::Errorf("TUN route %s: %w", r.String(), added.error());
    }
  }
  return {};
}

HostNetwork::~HostNetwork() {
  namespace J = hoststate;
  // Newest first, so routes and the resolver file are restored before the adapter is closed;
  // kAddress entries fall through to default and are only struck off.
  for (auto it = undo_.rbegin(); it != undo_.rend(); ++it) {
    const J::JournalEntry& e = it->entry;
    switch (e.kind) {
      case J::JournalEntry::Kind::kRoute:
        if (auto r = nl::DeleteRoute(e.route); !r && !nl::IsNotFound(r.error()))
          base::log::Printf("[vless] remove route %s: %v", e.route.String(), r.error());
        break;
      case J::JournalEntry::Kind::kDnsFile: {
        base::Error err = e.existed ? platform::WriteFileAtomic(e.path, e.content) : platform::RemoveFile(e.path);
        if (err) base::log::Printf("[vless] restore %s: %v", e.path, err);
        break;
      }
      case J::JournalEntry::Kind::kLink:
        if (tun_fd_ >= 0) ::close(tun_fd_);  // the adapter goes with its descriptor, and its address and routes with it
        tun_fd_ = -1;
        break;
      default: break;
    }
    (void)journal_->Done({it->id});
  }
  if (tun_fd_ >= 0) ::close(tun_fd_);
  (void)journal_->Clear();
}

}  // namespace vless::core
