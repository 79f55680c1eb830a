// The system's IP configuration as Windows' IP Helper keeps it: the forward table, interfaces'
// unicast addresses, IP interface entries (metric, MTU) and DNS settings, each interface named by
// its LUID. Behind an interface, so that what configures a tunnel interface runs against an
// in-memory fake in tests where the system's own cannot be changed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/result.h"

namespace platform::iphelper {

enum class Family : uint8_t { kV4 = 4, kV6 = 6 };

// Windows' error code of a failed call rides along, so callers can tell "already exists" (5010)
// and "not found" (1168) apart.
struct IpHelperError {
  uint32_t code = 0;
};
inline constexpr uint32_t kObjectAlreadyExists = 5010;
inline constexpr uint32_t kNotFound = 1168;
// The Windows error code of a failure along its causes, or 0.
uint32_t CodeOf(const base::Error& err);
// "OP: text" carrying the code.
base::Error MakeError(const std::string& op, uint32_t code, const std::string& text);

struct Route {
  uint64_t luid = 0;
  base::IpPrefix destination;  // masked
  base::IpAddr next_hop;       // the family's unspecified address: on-link
  uint32_t metric = 0;
  uint32_t protocol = 3;       // origin: network management
  bool operator==(const Route&) const = default;
};

struct Address {
  uint64_t luid = 0;
  base::IpPrefix address;  // the address and its on-link prefix length
  bool operator==(const Address&) const = default;
};

struct InterfaceEntry {
  uint32_t metric = 0;
  bool automatic_metric = true;
  uint32_t mtu = 0;
  bool router_discovery = true;        // IPv6
  uint32_t dad_transmits = 1;          // IPv6 duplicate address detection
};

struct Adapter {
  uint64_t luid = 0;
  uint32_t index = 0;
  std::string friendly_name;
  bool up = false;  // operationally up
  std::vector<base::IpPrefix> addresses;
};

class IpHelper {
 public:
  virtual ~IpHelper() = default;

  // The family's forward table.
  virtual base::Result<std::vector<Route>> Routes(Family family) = 0;
  // Creates the row; an existing one is an error with kObjectAlreadyExists.
  virtual base::Error AddRoute(const Route& route) = 0;
  // Deletes the row with this interface, destination and next hop; a missing one is kNotFound.
  virtual base::Error DeleteRoute(const Route& route) = 0;
  // Changes the metric of the row with this interface, destination and next hop.
  virtual base::Error SetRouteMetric(const Route& route, uint32_t metric) = 0;

  // The family's unicast addresses, of every interface.
  virtual base::Result<std::vector<Address>> Addresses(Family family) = 0;
  virtual base::Error AddAddress(const Address& address) = 0;
  virtual base::Error DeleteAddress(const Address& address) = 0;

  virtual base::Result<InterfaceEntry> Interface(uint64_t luid, Family family) = 0;
  virtual base::Error SetInterface(uint64_t luid, Family family, const InterfaceEntry& entry) = 0;
  // The adapter's DNS servers and search domains for the family, replacing what it had.
  virtual base::Error SetDns(uint64_t luid, Family family, const std::vector<base::IpAddr>& servers,
                             const std::vector<std::string>& domains) = 0;
  // The adapters that have the family.
  virtual base::Result<std::vector<Adapter>> Adapters(Family family) = 0;
};

// The system's own: Windows' IP Helper (null on other systems, where rtnetlink does this work).
std::unique_ptr<IpHelper> SystemIpHelper();

// Steps of configuring a tunnel interface, over any IpHelper.

// Sets the interface's unicast addresses of the family to exactly `want`: missing ones are added,
// others of the family deleted.
base::Error SetAddresses(IpHelper& ip, uint64_t luid, Family family, const std::vector<base::IpPrefix>& want);
// Flushes the interface's routes of the family, then adds `routes` of that family one by one (sorted
// by metric, next hop, destination address and prefix length, duplicates dropped); the first failure
// ends it.
base::Error ReplaceRoutes(IpHelper& ip, uint64_t luid, Family family, std::vector<Route> routes);
// The default route (prefix length 0) of the family on an up interface other than `except` with the
// smallest sum of route and interface metric (the first wins a tie): "no physical default route found".
base::Result<Route> PhysicalDefaultRoute(IpHelper& ip, Family family, uint64_t except);
// Raises the metric of other interfaces' default routes below 100 to 100; answers the failures
// (the walk goes on past them).
std::vector<base::Error> LowerOtherDefaultRoutes(IpHelper& ip, Family family, uint64_t except);

}  // namespace platform::iphelper
