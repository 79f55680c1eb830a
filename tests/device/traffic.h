// Records what crosses the test network by message kind and direction, and drops what the test asks.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "device/messages.h"
#include "device/pair.h"

namespace device::testing {

// kOther covers anything whose type and size do not match one recognised message exactly,
// including datagrams shorter than the four-byte type field.
enum class Kind { kInitiation, kResponse, kCookie, kKeepalive, kData, kOther };

// Classifies by the little-endian type word together with the exact length: a transport message of
// exactly keepalive size is a keepalive, any longer one is data, so data never counts as a
// keepalive.
inline Kind KindOf(const Bytes& d) {
  if (d.size() < 4) return Kind::kOther;
  uint32_t t = LoadLe32(d.data());
  if (t == kMessageInitiationType && d.size() == kMessageInitiationSize) return Kind::kInitiation;
  if (t == kMessageResponseType && d.size() == kMessageResponseSize) return Kind::kResponse;
  if (t == kMessageCookieReplyType && d.size() == kMessageCookieReplySize) return Kind::kCookie;
  if (t == kMessageTransportType && d.size() == kMessageKeepaliveSize) return Kind::kKeepalive;
  if (t == kMessageTransportType && d.size() > kMessageKeepaliveSize) return Kind::kData;
  return Kind::kOther;
}

class Traffic {
 public:
  // from_a: sent by node a of the pair.
  using DropRule = std::function<bool(bool from_a, Kind kind)>;

  explicit Traffic(DevicePair& p) : p_(p) {
    // A datagram counts as from a when either its source IP is a's address or its source port is
    // a's port; everything else counts as from b.
    p.net.SetTap([this](NetworkTestDouble::Sent& s) {
      bool from_a = s.from.ip() == *base::IpAddr::Parse(p_.a.addr) || s.from.port() == p_.a.port;
      Kind k = KindOf(s.data);
      std::lock_guard lk(mu_);
      // Every datagram is logged before the drop rule runs, so Count includes dropped messages,
      // such as the retried initiations that never reach b.
      log_.push_back({from_a, k, s.data});
      // The tap returns false to drop, and it drops only when a rule is set and that rule answers
      // true; Drop(nullptr) lets everything through again.
      return !(drop_ && drop_(from_a, k));
    });
  }
  // Clears the tap, whose lambda captures this, so the network stops calling into a destroyed
  // Traffic.
  ~Traffic() { p_.net.SetTap(nullptr); }

  void Drop(DropRule rule) {
    std::lock_guard lk(mu_);
    drop_ = std::move(rule);
  }
  size_t Count(bool from_a, Kind k) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    // Adds each match as 0 or 1; a linear scan under the same lock the tap takes.
    for (auto& e : log_) n += e.from_a == from_a && e.kind == k;
    return n;
  }
  std::vector<Bytes> Messages(bool from_a, Kind k) const {
    std::lock_guard lk(mu_);
    std::vector<Bytes> out;
    for (auto& e : log_)
      if (e.from_a == from_a && e.kind == k) out.push_back(e.data);
    return out;
  }

 private:
  struct Entry {
    bool from_a;
    Kind kind;
    Bytes data;
  };
  DevicePair& p_;
  mutable std::mutex mu_;
  std::vector<Entry> log_;
  DropRule drop_;
};

}  // namespace device::testing
