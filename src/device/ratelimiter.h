// Per-source rate limit for handshake messages processed while the device is under load: a token
// bucket per IPv4 address or IPv6 /64.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "device/clock.h"
#include "device/endpoint.h"

namespace device {

class RateLimiter {
 public:
  static constexpr int kPacketsPerSecond = 20;
  static constexpr int kPacketsBurstable = 5;

  // True when a message from `ip` may be processed now.
  bool Allow(const base::IpAddr& ip, Mono now);
  size_t Size();

 private:
  struct Entry {
    int64_t tokens;  // in nanoseconds of credit
    Mono last;
  };
  using Key = std::array<uint8_t, 9>;  // family byte and 8 address bytes
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  void Collect(Mono now);
  std::mutex mu_;
  std::unordered_map<Key, Entry, KeyHash> table_;
  Mono last_collect_{};
};

}  // namespace device
