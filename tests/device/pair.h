// Two devices joined in-process by the TUN, network and clock test doubles.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "device/core.h"
#include "device/test_doubles.h"

namespace device::testing {

struct Node {
  std::shared_ptr<TunTestDouble::Shared> tun = std::make_shared<TunTestDouble::Shared>();
  BindTestDouble* bind = nullptr;  // owned by the device
  std::unique_ptr<Device> dev;
  Key priv{}, pub{};
  std::string addr;  // network address
  uint16_t port = 0;

  DeviceCore& core() { return static_cast<DeviceCore&>(*dev); }
  bool HasLog(const std::string& needle) const;
  std::vector<std::string> Logs() const;

  mutable std::mutex log_mu;
  std::vector<std::string> log;
};

class DevicePair {
 public:
  // With `clock`, both devices use it; otherwise each uses the system clock.
  explicit DevicePair(std::shared_ptr<Clock> clock = nullptr);
  ~DevicePair();

  // The peer section of `to` as seen from `from` (public key, endpoint, allowed IPs).
  std::string PeerConfig(const Node& from, const Node& to, const std::string& extra = "") const;

  // Sends an IPv4 packet from a to b (10.0.0.1 -> 10.0.0.2) and waits for b's TUN to get it.
  bool PingAtoB(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  bool PingBtoA(const std::string& payload, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

  NetworkTestDouble net;
  std::shared_ptr<Clock> clock;
  Node a, b;

 private:
  void MakeNode(Node& n, const std::string& addr, uint16_t port);
};

}  // namespace device::testing
