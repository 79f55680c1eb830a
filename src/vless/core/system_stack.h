// The "system" TCP/IP stack of the TUN inbound: the kernel terminates TCP. A TCP packet the system
// sends into the adapter (app S:sp -> D:dp) is rewritten to come from a peer address inside the
// adapter's subnet (F:n, n a per-flow port) to the core's listener on the adapter's own address
// (T:L) and written back; the listener's answers (T:L -> F:n) are rewritten back to D:dp -> S:sp.
// The accepted connection's peer port names the original flow. Each family has its own pair of
// addresses and listener; flow ports are shared. UDP datagrams are handed to the core whole, and
// its answers are written into the adapter as packets.
#pragma once

#include <atomic>
#include <cstdint>
#include <chrono>
#include <functional>
#include <map>
#include <tuple>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/ip.h"

namespace vless::core {

struct Flow {
  base::IpAddr src, dst;
  uint16_t sport = 0, dport = 0;
};

class SystemStack {
 public:
  struct Handlers {
    // An accepted TCP connection (fd owned by the callee) and the flow it stands for. Must not block.
    std::function<void(int fd, const Flow& flow)> tcp;
    // A datagram the system sent. Must not block.
    std::function<void(const Flow& flow, std::vector<uint8_t> payload)> udp;
  };

  // The adapter's own address of one family and another address of its subnet. An IPv6 pair is
  // link-local, scoped to the adapter.
  struct Pair {
    base::IpAddr self, peer;
  };
  // Serves the adapter `tun_fd` (not owned, interface `ifindex`) with an IPv4 pair and, when
  // `v6.self` is valid, an IPv6 pair; packets of a family without a pair are dropped.
  static base::Result<std::unique_ptr<SystemStack>> Start(int tun_fd, uint32_t ifindex, Pair v4, Pair v6, Handlers handlers);
  ~SystemStack();

  // Sends a datagram to the system: from flow.dst:dport to flow.src:sport of a flow it sent.
  void ReplyUDP(const Flow& flow, std::span<const uint8_t> payload);

 private:
  SystemStack() = default;
  void ReadLoop();
  void AcceptLoop();
  uint16_t PortFor(const base::IpAddr& s, uint16_t sp, const base::IpAddr& d, uint16_t dp);
  const Pair* PairOf(int version) const;

  struct Entry {
    base::IpAddr s, d;
    uint16_t sp = 0, dp = 0;
    std::chrono::steady_clock::time_point used;
    bool live = false;
  };
  static constexpr uint16_t kFirstPort = 10000, kPorts = 50000;

  int tun_ = -1, stop_fd_ = -1;
  int listener4_ = -1, listener6_ = -1;  // -1: the family is not served
  Pair v4_, v6_;
  uint16_t port4_ = 0, port6_ = 0;       // the listeners' ports
  Handlers handlers_;
  std::mutex mu_;
  std::vector<Entry> entries_;                 // by port - kFirstPort; guarded by mu_
  std::map<std::tuple<base::IpAddr, uint16_t, base::IpAddr, uint16_t>, uint16_t> ports_;  // guarded by mu_
  uint16_t next_ = 0;                          // guarded by mu_
  std::thread reader_, acceptor_;
};

}  // namespace vless::core
