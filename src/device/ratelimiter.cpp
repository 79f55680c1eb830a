/*
 * Token buckets keyed by source hold nanoseconds of credit. A message costs 1e9/20 = 50,000,000
 * and a bucket holds five, 250,000,000. Refill is the time elapsed since that source's last
 * message. Entries idle over a second are removed, checked at most once a second.
 */
#include "device/ratelimiter.h"

#include <cstring>

namespace device {

namespace {
constexpr int64_t kPacketCost = 1000000000 / RateLimiter::kPacketsPerSecond;
constexpr int64_t kMaxTokens = kPacketCost * RateLimiter::kPacketsBurstable;
constexpr auto kGarbageCollectTime = std::chrono::seconds(1);
}  // namespace

size_t RateLimiter::KeyHash::operator()(const Key& k) const {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : k) h = (h ^ b) * 1099511628211ull;
  return static_cast<size_t>(h);
}

void RateLimiter::Collect(Mono now) {
  if (now - last_collect_ < kGarbageCollectTime) return;
  last_collect_ = now;
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second.last > kGarbageCollectTime) it = table_.erase(it);
    else ++it;
  }
}

bool RateLimiter::Allow(const base::IpAddr& ip, Mono now) {
  Key key{};
  key[0] = ip.len;
  // The key is the address length byte, then four bytes for IPv4 or the first eight (the /64) for
  // IPv6.
  std::memcpy(key.data() + 1, ip.bytes.data(), ip.Is4() ? 4 : 8);
  std::lock_guard lk(mu_);
  Collect(now);
  // A new source is let through and keeps four messages of credit.
  auto [it, fresh] = table_.try_emplace(key, Entry{kMaxTokens - kPacketCost, now});
  if (fresh) return true;
  Entry& e = it->second;
  int64_t elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - e.last).count();
  e.last = now;
  e.tokens += elapsed;
  if (e.tokens > kMaxTokens) e.tokens = kMaxTokens;
  if (e.tokens >= kPacketCost) {
    e.tokens -= kPacketCost;
    return true;
  }
  return false;
}

size_t RateLimiter::Size() {
  std::lock_guard lk(mu_);
  return table_.size();
}

}  // namespace device
