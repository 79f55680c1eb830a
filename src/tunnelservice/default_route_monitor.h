// Keeps the device's sockets of one family bound to the physical default interface: binds once at
// start, then again after default routes or links change (150 ms after the last change of a
// burst, or at once when a burst has lasted more than 2 s).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/result.h"
#include "device/device.h"
#include "platform/netlink.h"

namespace tunnelservice {

class DefaultRouteMonitor {
 public:
  static constexpr std::chrono::milliseconds kDebounce{150};
  static constexpr std::chrono::milliseconds kBurstCap{2000};

  // Binds once (its failure is the creation's), then watches route and link changes. With
  // `blackhole_allowed`, the family's packets are dropped while no physical default route exists.
  // `binder` must outlive the monitor.
  static base::Result<std::unique_ptr<DefaultRouteMonitor>> Start(int family, device::SocketBinder* binder,
                                                                  uint32_t tunnel_ifindex, bool blackhole_allowed);
  // Stops watching; an update step running on the timer thread finishes first.
  ~DefaultRouteMonitor();
  DefaultRouteMonitor(const DefaultRouteMonitor&) = delete;
  DefaultRouteMonitor& operator=(const DefaultRouteMonitor&) = delete;

 private:
  using Clock = std::chrono::steady_clock;
  DefaultRouteMonitor(int family, device::SocketBinder* binder, uint32_t tunnel_ifindex, bool blackhole_allowed);
  // Chooses the physical default interface and rebinds when it changed. Caller holds mu_.
  base::Result<void> UpdateLocked();
  void OnChange(const platform::netlink::Change& c);
  void RunTimer(std::stop_token stop);

  const int family_;
  device::SocketBinder* const binder_;
  const uint32_t tunnel_ifindex_;
  const bool blackhole_allowed_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  uint32_t last_ifindex_ = UINT32_MAX;                // guarded by mu_
  std::optional<Clock::time_point> deadline_;         // guarded by mu_: the timer, when armed
  std::optional<Clock::time_point> burst_start_;      // guarded by mu_
  std::unique_ptr<platform::netlink::Subscription> subscription_;
  std::jthread timer_;
};

}  // namespace tunnelservice
