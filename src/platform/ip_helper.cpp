// The steps of configuring an interface, over any IpHelper; no system call here.
#include "platform/ip_helper.h"

#include <algorithm>
#include <cstring>
#include <tuple>

#include "base/format.h"

namespace platform::iphelper {

namespace {

// The family is judged by the kind of the prefix's address.
bool OfFamily(const base::IpPrefix& p, Family family) { return family == Family::kV4 ? p.addr.Is4() : p.addr.Is6(); }

// The bytes that order routes: as the system compares them.
auto SortKey(const Route& r) {
  // Tuples compare field by field: metric first, then next-hop bytes, destination bytes and prefix
  // length. Only the first `len` bytes of each address count, so metric 5 sorts before metric 10
  // whatever the addresses.
  return std::make_tuple(r.metric, std::vector<uint8_t>(r.next_hop.bytes.begin(), r.next_hop.bytes.begin() + r.next_hop.len),
                         std::vector<uint8_t>(r.destination.addr.bytes.begin(),
                                              r.destination.addr.bytes.begin() + r.destination.addr.len),
                         r.destination.bits);
}

}  // namespace

// Zero when no IpHelperError is found in the error or its causes.
uint32_t CodeOf(const base::Error& err) {
  const IpHelperError* e = base::errors::As<IpHelperError>(err);
  return e ? e->code : 0;
}

base::Error MakeError(const std::string& op, uint32_t code, const std::string& text) {
  return base::Error::WithPayload(base::Format("%s: %s", op, text), IpHelperError{code});
}

// The interface's unwanted addresses are deleted first; then wanted ones missing from the list
// read beforehand are added, so an address already present is neither deleted nor added again.
base::Error SetAddresses(IpHelper& ip, uint64_t luid, Family family, const std::vector<base::IpPrefix>& want) {
  auto have = ip.Addresses(family);
  if (!have) return have.error();
  for (const Address& a : *have) {
    if (a.luid != luid) continue;
    // `have` holds only this family, so a wanted prefix of the other family never keeps an address
    // here.
    if (std::find(want.begin(), want.end(), a.address) != want.end()) continue;
    if (base::Error err = ip.DeleteAddress(a)) return err;
  }
  for (const base::IpPrefix& p : want) {
    if (!OfFamily(p, family)) continue;
    Address a{luid, p};
    // Address equality includes the luid, so the same prefix on another interface does not count
    // as present.
    if (std::find(have->begin(), have->end(), a) != have->end()) continue;
    if (base::Error err = ip.AddAddress(a)) return err;
  }
  return {};
}

base::Error ReplaceRoutes(IpHelper& ip, uint64_t luid, Family family, std::vector<Route> routes) {
  auto have = ip.Routes(family);
  if (!have) return have.error();
  for (const Route& r : *have) {
    if (r.luid != luid) continue;
    // A route that is already gone (kNotFound) is not a failure; any other error stops the flush.
    if (base::Error err = ip.DeleteRoute(r); err && CodeOf(err) != kNotFound) return err;
  }
  // Routes of the other family are dropped before sorting, so they are never added.
  std::erase_if(routes, [&](const Route& r) { return !OfFamily(r.destination, family); });
  std::sort(routes.begin(), routes.end(), [](const Route& a, const Route& b) { return SortKey(a) < SortKey(b); });
  // After sorting, routes with equal keys are adjacent, so unique drops them; routes that differ
  // only in protocol or luid count as duplicates.
  routes.erase(std::unique(routes.begin(), routes.end(),
                           [](const Route& a, const Route& b) { return SortKey(a) == SortKey(b); }),
               routes.end());
  // Each route is taken by value so that its luid can be set on the copy.
  for (Route r : routes) {
    r.luid = luid;
    if (base::Error err = ip.AddRoute(r)) return err;
  }
  return {};
}

base::Result<Route> PhysicalDefaultRoute(IpHelper& ip, Family family, uint64_t except) {
  auto routes = ip.Routes(family);
  if (!routes) return routes.error();
  auto adapters = ip.Adapters(family);
  if (!adapters) return adapters.error();
  const Route* best = nullptr;
  uint64_t best_metric = 0;
  for (const Route& r : *routes) {
    // Only default routes (prefix length 0) of interfaces other than `except` are considered.
    if (r.destination.bits != 0 || r.luid == except) continue;
    auto adapter = std::find_if(adapters->begin(), adapters->end(), [&](const Adapter& a) { return a.luid == r.luid; });
    if (adapter == adapters->end() || !adapter->up) continue;
    auto entry = ip.Interface(r.luid, family);
    // A route whose interface entry cannot be read is skipped without an error.
    if (!entry) continue;
    // Summed in 64 bits, so two 32-bit metrics cannot overflow: route 25 plus interface 10 gives
    // 35.
    uint64_t metric = uint64_t{r.metric} + entry->metric;
    // Strictly smaller only, so on a tie the route met first is kept.
    if (!best || metric < best_metric) {
      // The pointer into `routes` stays valid until the return below copies the route.
      best = &r;
      best_metric = metric;
    }
  }
  if (!best) return base::errors::New("no physical default route found");
  return *best;
}

std::vector<base::Error> LowerOtherDefaultRoutes(IpHelper& ip, Family family, uint64_t except) {
  std::vector<base::Error> failures;
  auto routes = ip.Routes(family);
  if (!routes) {
    failures.push_back(routes.error());
    return failures;
  }
  for (const Route& r : *routes) {
    // Routes already at 100 or more are left alone: metric 5 becomes 100, while 250 stays 250.
    if (r.luid == except || r.destination.bits != 0 || r.metric >= 100) continue;
    if (base::Error err = ip.SetRouteMetric(r, 100)) failures.push_back(err);
  }
  return failures;
}

}  // namespace platform::iphelper
