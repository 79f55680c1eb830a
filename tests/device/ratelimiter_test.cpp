#include "device/ratelimiter.h"

#include <gtest/gtest.h>

namespace device {
namespace {

using std::chrono::milliseconds;

TEST(RateLimiterTest, BurstThenSteadyRatePerSource) {
  RateLimiter rl;
  Mono t = std::chrono::steady_clock::now();
  auto a = *base::IpAddr::Parse("192.0.2.1"), b = *base::IpAddr::Parse("192.0.2.2");
  // A burst of five, then refused until tokens come back at 20 per second.
  for (int i = 0; i < RateLimiter::kPacketsBurstable; ++i) EXPECT_TRUE(rl.Allow(a, t)) << i;
  EXPECT_FALSE(rl.Allow(a, t));
  EXPECT_TRUE(rl.Allow(b, t)) << "sources are limited separately";
  EXPECT_FALSE(rl.Allow(a, t + milliseconds(40)));
  EXPECT_TRUE(rl.Allow(a, t + milliseconds(51)));
  EXPECT_FALSE(rl.Allow(a, t + milliseconds(60)));
  // IPv6 sources share a bucket per /64.
  auto v6a = *base::IpAddr::Parse("2001:db8:1:2::1"), v6b = *base::IpAddr::Parse("2001:db8:1:2::ffff"), v6c = *base::IpAddr::Parse("2001:db8:1:3::1");
  for (int i = 0; i < RateLimiter::kPacketsBurstable; ++i) EXPECT_TRUE(rl.Allow(i % 2 ? v6a : v6b, t));
  EXPECT_FALSE(rl.Allow(v6a, t));
  EXPECT_TRUE(rl.Allow(v6c, t));
  // Idle entries are forgotten.
  EXPECT_TRUE(rl.Allow(a, t + std::chrono::seconds(5)));
  EXPECT_EQ(rl.Size(), 1u);
}

}  // namespace
}  // namespace device
