// The interface watcher: makes the tunnel's TUN interface a working network interface (addresses,
// routes for the peers' allowed IPs, MTU, DNS), pins the endpoints to the physical gateway when the
// tunnel carries a default route, and keeps the device's sockets bound to the physical default
// interface while the network changes. Destroy undoes exactly what it added.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "conf/config.h"
#include "device/device.h"
#include "platform/netlink.h"
#include "hoststate/journal.h"

namespace tunnelservice {

// The tunnel's TUN interface.
struct Adapter {
  uint32_t ifindex = 0;
  std::string name;  // kernel name
};

// Service error codes the watcher reports.
inline constexpr uint32_t kErrorBindSocketsToDefaultRoutes = 8;
inline constexpr uint32_t kErrorSetNetConfig = 9;

struct WatcherError {
  uint32_t code = 0;  // kErrorBindSocketsToDefaultRoutes or kErrorSetNetConfig
  base::Error cause;
};

class InterfaceWatcher;

// Creates the watcher and registers for link notifications at once; notifications about links
// coming up before Configure are stored and replayed by it. `journal` (may be null) receives every
// machine change before it is made and must outlive the watcher.
base::Result<std::unique_ptr<InterfaceWatcher>> WatchInterface(hoststate::Journal* journal);

class InterfaceWatcher {
 public:
  ~InterfaceWatcher();  // Destroy()
  InterfaceWatcher(const InterfaceWatcher&) = delete;
  InterfaceWatcher& operator=(const InterfaceWatcher&) = delete;

  // Configures the adapter for every family the configuration has addresses of, and starts the
  // default-route monitors that bind `binder`'s sockets. Failures are not returned but queued
  // (codes 8 and 9); `binder` must outlive the watcher (or Destroy).
  void Configure(device::SocketBinder* binder, const conf::Config& config, Adapter adapter);

  // Stops notifications and monitors, removes the exclusion routes, the adapter's routes and
  // addresses it added and its DNS settings (restoring a rewritten resolv.conf byte for byte).
  // Idempotent. Lowered metrics of other default routes stay lowered.
  void Destroy();

  // The next queued error without waiting. The queue holds 2; further errors while it is full
  // are logged and dropped (the first two already end the tunnel).
  std::optional<WatcherError> PollError();
  // Waits up to `limit` for a queued error.
  std::optional<WatcherError> WaitError(std::chrono::milliseconds limit);
  // An eventfd that is readable while an error is queued (for poll loops; do not read it).
  int ErrorEventFd() const;

 private:
  friend base::Result<std::unique_ptr<InterfaceWatcher>> WatchInterface(hoststate::Journal*);
  explicit InterfaceWatcher(hoststate::Journal* journal);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Whether the peers' allowed IPs route every address of the family into the tunnel: the /0 or
// both /1 halves.
bool HasDefaultRoute(int family, const std::vector<conf::Peer>& peers);

// Deletes each of `addresses` (same address and prefix length) from the links that are not up, so
// a stale interface does not hold the tunnel's addresses.
void CleanupAddressesOnDisconnectedInterfaces(int family, const std::vector<base::IpPrefix>& addresses);

}  // namespace tunnelservice
