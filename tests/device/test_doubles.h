// In-process stand-ins for the TUN device, the UDP network and time, so that devices can be joined
// inside one test process and timers driven by hand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device/io.h"

namespace device::testing {

using Bytes = std::vector<uint8_t>;

// A clock that moves only when the test advances it; due timers run inside Advance on the caller.
class ClockTestDouble : public Clock {
 public:
  ClockTestDouble();
  Mono Now() const override;
  Wall WallNow() const override;
  uint64_t Schedule(Mono when, std::function<void()> fn) override;
  bool Cancel(uint64_t id) override;
  // Moves time forward by d, running every timer that falls due on the way, in order.
  void Advance(Duration d);
  size_t Pending() const;

 private:
  mutable std::mutex mu_;
  Mono now_;
  Wall wall_base_;
  Mono mono_base_;
  std::multimap<Mono, std::pair<uint64_t, std::function<void()>>> queue_;
  uint64_t next_id_ = 1;
};

// A TUN device whose system side is the test: Inject() hands packets to the device, packets the
// device writes are collected.
class TunTestDouble : public Tun {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Bytes> to_device;
    std::deque<Bytes> written;
    bool closed = false;
    int mtu = 1420;
    int waiting = 0;  // readers blocked on an empty queue
  };
  explicit TunTestDouble(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  std::string Name() const override { return "tuntest"; }
  base::Result<int> Mtu() const override;
  base::Result<size_t> Read(std::span<Packet> pkts) override;
  base::Result<void> Wait() override;
  base::Result<void> Write(std::span<Packet> pkts) override;
  size_t BatchSize() const override { return 16; }
  void Close() override;

  static void Inject(Shared& s, Bytes pkt);
  // Waits for the next packet the device wrote.
  static std::optional<Bytes> NextWritten(Shared& s, std::chrono::milliseconds timeout);
  // True while the device has taken every injected packet and its reader waits for more.
  static bool Settled(Shared& s);

 private:
  std::shared_ptr<Shared> s_;
};

class BindTestDouble;

// Delivers datagrams between BindTestDoubles by address. Datagrams pass through an optional tap
// that may record, change or drop them.
class NetworkTestDouble {
 public:
  struct Sent {
    Endpoint from, to;
    Bytes data;
  };
  // Answers false to drop the datagram; may modify it.
  using Tap = std::function<bool(Sent&)>;

  void SetTap(Tap tap);
  // Injects a datagram as if `from` had sent it.
  void Deliver(Sent s);
  size_t Delivered() const;
  // True while every bind's inbox is empty and its receiver waits for more (the last datagrams
  // were taken and handled as far as the receiving thread goes).
  bool Settled() const;

 private:
  friend class BindTestDouble;
  void Register(BindTestDouble* b);
  void Unregister(BindTestDouble* b);
  mutable std::mutex mu_;
  std::vector<BindTestDouble*> binds_;
  Tap tap_;
  size_t delivered_ = 0;
};

// A UDP bind on a NetworkTestDouble, with one IPv4 address that the test may change (roaming).
class BindTestDouble : public Bind {
 public:
  BindTestDouble(NetworkTestDouble& net, const std::string& ip);
  ~BindTestDouble() override;
  base::Result<uint16_t> Open(uint16_t port, std::vector<ReceiveFunc>& receivers) override;
  void Close() override;
  base::Result<void> Send(std::span<const device::Bytes> bufs, Endpoint& to) override;
  base::Result<void> SetMark(uint32_t) override { return {}; }
  base::Result<void> BindToInterface(Family, uint32_t, bool) override { return {}; }
  size_t BatchSize() const override { return 8; }

  Endpoint Local() const;
  void SetIp(const std::string& ip);
  // A slow sender: each Send returns this long after its datagrams were delivered (the sending
  // thread was descheduled right after the system call, as happens on a busy machine).
  void SetSendPause(std::chrono::milliseconds pause);
  // The interface index received datagrams name with the bind's address as their local source.
  static constexpr uint32_t kInterface = 7;

 private:
  friend class NetworkTestDouble;
  void Enqueue(NetworkTestDouble::Sent s);
  base::Result<size_t> Receive(std::span<Datagram> d);
  NetworkTestDouble& net_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::IpAddr ip_;
  uint16_t port_ = 0;
  bool open_ = false;
  std::deque<NetworkTestDouble::Sent> inbox_;
  int waiting_ = 0;  // receivers blocked on an empty inbox
  std::chrono::milliseconds send_pause_{0};
};

// Packet helpers.
Bytes Ipv4Packet(const std::string& src, const std::string& dst, const std::string& payload);
Bytes Ipv6Packet(const std::string& src, const std::string& dst, const std::string& payload);

// Polls `cond` until true or the timeout passes.
bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

}  // namespace device::testing
