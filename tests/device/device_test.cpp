// Two devices joined in-process: handshake, transport both ways, and what is dropped.
#include <gtest/gtest.h>

#include <cstring>

#include <random>
#include <thread>

#include "device/traffic.h"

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

// Garbage, truncated, tampered and replayed datagrams are dropped; the tunnel keeps working.
TEST(DeviceTest, BadAndReplayedDatagramsAreDropped) {
  DevicePair p;
  Traffic traffic(p);
  ASSERT_TRUE(p.PingAtoB("first"));
  auto data = traffic.Messages(true, Kind::kData);
  auto init = traffic.Messages(true, Kind::kInitiation);
  ASSERT_EQ(data.size(), 1u);
  ASSERT_EQ(init.size(), 1u);
  Endpoint from = *Endpoint::Parse("192.0.2.1:1001"), to = *Endpoint::Parse("192.0.2.2:1002");
  auto deliver = [&](Bytes d) { p.net.Deliver({from, to, std::move(d)}); };

  deliver(data[0]);  // replayed transport message
  deliver(init[0]);  // replayed initiation (same timestamp)
  std::mt19937 rng(3);
  for (size_t n = 0; n < 200; n += 7) {
    Bytes junk(n);
    for (auto& b : junk) b = static_cast<uint8_t>(rng());
    deliver(junk);
  }
  for (auto [type, size] : std::initializer_list<std::pair<uint32_t, size_t>>{
           {1, 147}, {1, 149}, {2, 91}, {3, 63}, {3, 65}, {4, 31}, {4, 16}, {5, 148}, {0, 148}}) {
    Bytes m(size, 0);
    StoreLe32(m.data(), type);
    deliver(m);
  }
  Bytes tampered = data[0];
  ASSERT_FALSE(tampered.empty());
  tampered.back() ^= 1;
  deliver(tampered);
  Bytes unknown_index = data[0];
  unknown_index[5] ^= 0xff;
  deliver(unknown_index);
  Bytes bad_mac1 = init[0];
  bad_mac1[InitiationLayout::kMac1] ^= 1;
  deliver(bad_mac1);
  Bytes future = data[0];  // a counter far ahead does not authenticate either
  StoreLe64(future.data() + 8, 1000000);
  deliver(future);

  EXPECT_FALSE(TunTestDouble::NextWritten(*p.b.tun, std::chrono::milliseconds(200)));
  EXPECT_TRUE(p.b.HasLog("Received invalid initiation message"));
  EXPECT_TRUE(p.b.HasLog("Received packet with invalid mac1"));
  EXPECT_TRUE(p.PingAtoB("second"));
  EXPECT_TRUE(p.PingBtoA("third"));
}

TEST(DeviceTest, PacketsFromDisallowedSourcesAreDroppedAndLogged) {
  DevicePair p;
  ASSERT_TRUE(p.PingAtoB("warm up"));
  // a routes by destination, so these reach b, whose table does not give a the sources.
  TunTestDouble::Inject(*p.a.tun, Ipv4Packet("10.0.0.99", "10.0.0.2", "spoofed"));
  TunTestDouble::Inject(*p.a.tun, Ipv6Packet("fd00::99", "fd00::2", "spoofed6"));
  TunTestDouble::Inject(*p.a.tun, Ipv6Packet("fd00::1", "fd00::2", "fine6"));
  auto got = TunTestDouble::NextWritten(*p.b.tun, std::chrono::milliseconds(2000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Ipv6Packet("fd00::1", "fd00::2", "fine6"));
  EXPECT_TRUE(Eventually([&] {
    return p.b.HasLog("IPv4 packet with disallowed source address") && p.b.HasLog("IPv6 packet with disallowed source address");
  }));
  // Packets to addresses no peer owns never leave a.
  TunTestDouble::Inject(*p.a.tun, Ipv4Packet("10.0.0.1", "10.9.9.9", "nowhere"));
  EXPECT_FALSE(TunTestDouble::NextWritten(*p.b.tun, std::chrono::milliseconds(100)));
}

TEST(DeviceTest, CookieReplyUnderLoadThenHandshakeWithMac2) {
  auto clock = std::make_shared<ClockTestDouble>();
  DevicePair p(clock);
  Traffic traffic(p);
  p.b.core().ForceUnderLoad(true);
  TunTestDouble::Inject(*p.a.tun, Ipv4Packet("10.0.0.1", "10.0.0.2", "under load"));
  ASSERT_TRUE(Eventually([&] { return traffic.Count(false, Kind::kCookie) == 1; }));
  EXPECT_EQ(traffic.Count(false, Kind::kResponse), 0u);
  EXPECT_TRUE(Eventually([&] { return p.a.HasLog("Received cookie response"); }));
  // The retry carries mac2 from the cookie and is answered.
  for (int i = 0; i < 6 && traffic.Count(true, Kind::kInitiation) < 2; ++i) {
    clock->Advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto inits = traffic.Messages(true, Kind::kInitiation);
  ASSERT_EQ(inits.size(), 2u);
  EXPECT_TRUE(IsZero(device::Bytes(inits[0].data() + InitiationLayout::kMac2, kMacSize)));
  EXPECT_FALSE(IsZero(device::Bytes(inits[1].data() + InitiationLayout::kMac2, kMacSize)));
  auto got = TunTestDouble::NextWritten(*p.b.tun, std::chrono::milliseconds(3000));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Ipv4Packet("10.0.0.1", "10.0.0.2", "under load"));
}

// The same private key written in another form (unclamped) is no change: the session stays.
TEST(DeviceTest, SameKeyInAnotherFormKeepsTheSession) {
  DevicePair p;
  Traffic traffic(p);
  ASSERT_TRUE(p.PingAtoB("first"));
  auto before = p.a.core().LookupPeer(p.b.pub)->keypairs.Current();
  ASSERT_TRUE(before);
  Key unclamped = p.a.priv;
  unclamped[0] |= 7;
  unclamped[31] |= 0x80;
  ASSERT_TRUE(p.a.dev->UapiSet("private_key=" + KeyToHex(unclamped) + "\n").ok());
  ASSERT_TRUE(p.PingAtoB("second"));
  EXPECT_EQ(p.a.core().LookupPeer(p.b.pub)->keypairs.Current(), before);
  EXPECT_EQ(traffic.Count(true, Kind::kInitiation), 1u);
}

// Datagrams to a peer leave from the local address its datagrams came to; the sockets bound to
// another link forget it until the peer is heard again.
TEST(DeviceTest, RepliesLeaveFromTheContactedAddressUntilTheSocketsMove) {
  DevicePair p;
  std::mutex mu;
  std::vector<Endpoint> from_b;  // the destinations of b's datagrams, with their sources
  p.net.SetTap([&](NetworkTestDouble::Sent& s) {
    std::lock_guard lk(mu);
    if (s.from.ip() == *base::IpAddr::Parse(p.b.addr)) from_b.push_back(s.to);
    return true;
  });
  auto last_from_b = [&] {
    std::lock_guard lk(mu);
    return from_b.back();
  };
  ASSERT_TRUE(p.PingAtoB("hello"));
  ASSERT_TRUE(p.PingBtoA("from the contacted address"));
  Endpoint to = last_from_b();
  ASSERT_TRUE(to.has_src());
  EXPECT_EQ(to.src(), *base::IpAddr::Parse(p.b.addr));
  EXPECT_EQ(to.src_ifindex(), BindTestDouble::kInterface);

  ASSERT_TRUE(p.b.dev->Binder().BindSocketToInterface4(3, false).ok());
  ASSERT_TRUE(p.PingBtoA("the system chooses"));
  EXPECT_FALSE(last_from_b().has_src());
  ASSERT_TRUE(p.PingAtoB("heard again"));
  ASSERT_TRUE(p.PingBtoA("from it again"));
  EXPECT_TRUE(last_from_b().has_src());
  p.net.SetTap(nullptr);
}

TEST(DeviceTest, PeerRoamsToANewAddress) {
  DevicePair p;
  ASSERT_TRUE(p.PingAtoB("before"));
  p.a.bind->SetIp("192.0.2.3");
  ASSERT_TRUE(p.PingAtoB("after"));
  EXPECT_NE(p.b.dev->UapiGet().find("endpoint=192.0.2.3:1001"), std::string::npos);
  EXPECT_TRUE(p.PingBtoA("reply to the new address"));
}

TEST(DeviceTest, DownForgetsSessionsAndUpStartsAgain) {
  DevicePair p;
  ASSERT_TRUE(p.PingAtoB("one"));
  ASSERT_TRUE(p.a.dev->Down().ok());
  TunTestDouble::Inject(*p.a.tun, Ipv4Packet("10.0.0.1", "10.0.0.2", "while down"));
  EXPECT_FALSE(TunTestDouble::NextWritten(*p.b.tun, std::chrono::milliseconds(100)));
  EXPECT_FALSE(p.a.core().LookupPeer(p.b.pub)->keypairs.Current());
  ASSERT_TRUE(p.a.dev->Up().ok());
  EXPECT_TRUE(p.PingAtoB("two"));
}

}  // namespace
}  // namespace device::testing
