/*
 * Chooses the physical interface for traffic that must avoid the tunnel, and builds the HTTP
 * client whose sockets are bound to it. NewBypassHTTPClient wraps PrepareSocket in one closure
 * that serves both the service sockets and the DNS stub's query sockets, so name look-ups leave by
 * the same interface. The interface lookup runs again for every socket that is prepared.
 */
#include "core/bypass/bypass.h"

#include <sys/socket.h>

#include <limits>

#include "base/format.h"
#include "base/log.h"
#include "core/bypass/resolver.h"
#include "platform/environment.h"
#include "platform/netlink.h"
#include "platform/socket_bind.h"

namespace core::bypass {

namespace nl = platform::netlink;
using namespace std::chrono_literals;

uint32_t ResolveBypassIfindex(uint32_t own_ifindex) {
  auto routes = nl::ListRoutes(AF_INET);
  if (!routes) {
    base::log::Printf("[bypass] GetIPForwardTable2 failed: %v", routes.error());
    return 0;
  }
  uint32_t best = 0;
  uint64_t best_cost = std::numeric_limits<uint64_t>::max();
  for (const nl::Route& r : *routes) {
    // Only default routes (prefix length 0) are considered; blackhole routes and routes without an
    // interface are skipped.
    if (r.dst.bits != 0 || r.blackhole || r.ifindex == 0) continue;
    if (own_ifindex != 0 && r.ifindex == own_ifindex) continue;
    auto link = nl::GetLink(r.ifindex);
    if (!link || !link->oper_up) continue;
    // Linux keeps no separate interface metric: the route's metric is the whole cost.
    uint64_t cost = r.metric;
    // Strict less-than keeps the first route on a tie: with metrics 100, 50 and 50, the second
    // route wins.
    if (cost < best_cost) {
      best_cost = cost;
      best = r.ifindex;
    }
  }
  return best;
}

std::vector<std::string> ConfiguredResolvers() { return platform::OutsideAddresses(kResolversEnv, kDefaultResolvers); }

base::Error PrepareSocket(int fd, const InterfaceLookup& lookup) {
  Interfaces ifs = lookup();
  // A known physical interface is bound. With none found while a tunnel is up, the socket is
  // refused. With neither, the socket is left to the ordinary routes.
  if (ifs.physical != 0) {
    if (base::Error e = platform::BindSocketToInterface(fd, ifs.physical)) {
      base::log::Printf("[bypass] SetsockoptInt(IP_UNICAST_IF, %d) failed: %v", ifs.physical, e);
      return e;
    }
    return {};
  }
  if (ifs.tunnel != 0) return base::Error("bypass: no physical default route while tunnel is up");
  return {};
}

std::shared_ptr<http::Client> NewBypassHTTPClient(InterfaceLookup lookup, std::chrono::milliseconds timeout,
                                                  std::vector<std::string> resolvers) {
  http::Options o;
  o.timeout = timeout;
  o.connect_timeout = 10s;  // TLS handshake included
  o.tcp_keepalive = 30s;
  o.max_idle_conns = 4;
  o.idle_conn_timeout = 90s;
  o.ipv4_only = true;
  auto prepare = [lookup](int fd) { return PrepareSocket(fd, lookup); };
  o.prepare_socket = prepare;
  o.resolve = [prepare, resolvers = std::move(resolvers)](const base::Context& ctx, const std::string& host) {
    return LookupIPv4(ctx, host, resolvers, prepare);
  };
  return std::make_shared<http::Client>(std::move(o));
}

}  // namespace core::bypass
