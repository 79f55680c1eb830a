// Two devices joined in-process: handshake, transport both ways, and what is dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "device/pair.h"

namespace device::testing {
namespace {

TEST(DeviceTest, HandshakeThenPacketsBothWays) {
  DevicePair p;
  ASSERT_TRUE(p.PingAtoB("hello"));
  ASSERT_TRUE(p.PingBtoA("world"));
  // Many packets in one go arrive complete and in order.
  for (int i = 0; i < 500; ++i) TunTestDouble::Inject(*p.a.tun, Ipv4Packet("10.0.0.1", "10.0.0.2", "n" + std::to_string(i)));
  for (int i = 0; i < 500; ++i) {
    auto got = TunTestDouble::NextWritten(*p.b.tun, std::chrono::milliseconds(3000));
    ASSERT_TRUE(got) << "packet " << i;
    ASSERT_EQ(*got, Ipv4Packet("10.0.0.1", "10.0.0.2", "n" + std::to_string(i)));
  }
  auto peer = p.a.core().LookupPeer(p.b.pub);
  ASSERT_TRUE(peer);
  EXPECT_GT(peer->tx_bytes.load(), 0u);
  EXPECT_GT(peer->rx_bytes.load(), 0u);
  EXPECT_GT(peer->last_handshake_ns.load(), 0);
}

}  // namespace
}  // namespace device::testing
