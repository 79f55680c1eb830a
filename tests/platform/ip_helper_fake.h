// An in-memory stand-in for the system's IP configuration (FakeIpHelper), for the steps that
// change it: wine cannot change the forward table, addresses or interface entries, and a test must
// not change the machine's own. It answers Windows' error codes where Windows does.
#pragma once

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "platform/ip_helper.h"

namespace platform::iphelper {

// Tests seed the routes, addresses, interface entries, adapters and DNS settings through public
// members and inspect them afterwards. AddRoute, DeleteRoute, AddAddress and DeleteAddress append
// to calls, so tests can check the order of operations. Failures carry a code and the name of the
// API call being imitated.
class FakeIpHelper : public IpHelper {
 public:
  std::vector<Route> routes;
  std::vector<Address> addresses;
  // Keyed by LUID and family, so one interface has separate v4 and v6 entries. Interface and
  // SetInterface fail with kNotFound when the key is missing.
  std::map<std::pair<uint64_t, Family>, InterfaceEntry> interfaces;
  std::vector<Adapter> adapters;  // Adapters answers those with an entry of the family
  struct Dns {
    std::vector<base::IpAddr> servers;
    std::vector<std::string> domains;
  };
  // Replaced wholesale by SetDns and never read by the fake itself. Tests inspect it directly.
  std::map<std::pair<uint64_t, Family>, Dns> dns;
  // Calls that fail: the n-th AddRoute (counting from 1) answers this code.
  int fail_add_route_at = 0;
  uint32_t fail_code = 87;  // ERROR_INVALID_PARAMETER
  std::vector<std::string> calls;  // "AddRoute 10.0.0.0/8", ... in order

  // Filters by the destination's family and keeps the stored order.
  base::Result<std::vector<Route>> Routes(Family family) override {
    std::vector<Route> out;
    for (const auto& r : routes)
      if (Is(family, r.destination.addr)) out.push_back(r);
    return out;
  }
  base::Error AddRoute(const Route& route) override {
    calls.push_back("AddRoute " + route.destination.String());
    // The counter grows on every call, including calls that then fail, and is checked before the
    // duplicate test. So fail_add_route_at = 2 fails the second call whatever its route. The
    // default 0 never matches, because the first call already counts 1.
    if (++add_routes_ == fail_add_route_at) return MakeError("CreateIpForwardEntry2", fail_code, "refused");
    // A duplicate has the same LUID, destination and next hop (see Find). A different metric alone
    // does not make a route new.
    if (Find(route) != routes.end()) return MakeError("CreateIpForwardEntry2", kObjectAlreadyExists, "exists");
    routes.push_back(route);
    return {};
  }
  base::Error DeleteRoute(const Route& route) override {
    calls.push_back("DeleteRoute " + route.destination.String());
    auto it = Find(route);
    if (it == routes.end()) return MakeError("DeleteIpForwardEntry2", kNotFound, "not found");
    routes.erase(it);
    return {};
  }
  // Not logged in calls, unlike the add and delete operations.
  base::Error SetRouteMetric(const Route& route, uint32_t metric) override {
    auto it = Find(route);
    if (it == routes.end()) return MakeError("SetIpForwardEntry2", kNotFound, "not found");
    it->metric = metric;
    return {};
  }
  base::Result<std::vector<Address>> Addresses(Family family) override {
    std::vector<Address> out;
    for (const auto& a : addresses)
      if (Is(family, a.address.addr)) out.push_back(a);
    return out;
  }
  base::Error AddAddress(const Address& address) override {
    calls.push_back("AddAddress " + address.address.String());
    // Only the bare address and LUID are compared, so the same address with another prefix length
    // still counts as existing.
    for (const auto& a : addresses)
      if (a.address.addr == address.address.addr && a.luid == address.luid)
        return MakeError("CreateUnicastIpAddressEntry", kObjectAlreadyExists, "exists");
    addresses.push_back(address);
    return {};
  }
  base::Error DeleteAddress(const Address& address) override {
    calls.push_back("DeleteAddress " + address.address.String());
    // Matches with Address's operator==, not the address-and-LUID test that AddAddress uses.
    auto it = std::find(addresses.begin(), addresses.end(), address);
    if (it == addresses.end()) return MakeError("DeleteUnicastIpAddressEntry", kNotFound, "not found");
    addresses.erase(it);
    return {};
  }
  base::Result<InterfaceEntry> Interface(uint64_t luid, Family family) override {
    auto it = interfaces.find({luid, family});
    if (it == interfaces.end()) return MakeError("GetIpInterfaceEntry", kNotFound, "not found");
    return it->second;
  }
  base::Error SetInterface(uint64_t luid, Family family, const InterfaceEntry& entry) override {
    auto it = interfaces.find({luid, family});
    // Only an existing entry can be replaced. Entries are created only by seeding interfaces
    // directly.
    if (it == interfaces.end()) return MakeError("GetIpInterfaceEntry", kNotFound, "not found");
    it->second = entry;
    return {};
  }
  base::Error SetDns(uint64_t luid, Family family, const std::vector<base::IpAddr>& servers,
                     const std::vector<std::string>& domains) override {
    // Overwrites any earlier setting for the pair and always succeeds.
    dns[{luid, family}] = Dns{servers, domains};
    return {};
  }
  base::Result<std::vector<Adapter>> Adapters(Family family) override {
    std::vector<Adapter> out;
    for (const auto& a : adapters)
      if (interfaces.count({a.luid, family})) out.push_back(a);
    return out;
  }

 private:
  // kV4 selects IPv4 addresses; any other family value selects IPv6.
  static bool Is(Family f, const base::IpAddr& a) { return f == Family::kV4 ? a.Is4() : a.Is6(); }
  std::vector<Route>::iterator Find(const Route& r) {
    return std::find_if(routes.begin(), routes.end(), [&](const Route& x) {
      return x.luid == r.luid && x.destination == r.destination && x.next_hop == r.next_hop;
    });
  }
  // Counts AddRoute calls for fail_add_route_at and is never reset.
  int add_routes_ = 0;
};

}  // namespace platform::iphelper
