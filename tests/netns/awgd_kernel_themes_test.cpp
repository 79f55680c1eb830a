// awgd on themes where the kernel's WireGuard sets the expected behaviour: a tunnel routed into
// itself dies out instead of growing; the MTU is followed after the interface moved to another
// namespace; private keys read back clamped, and the same key in another form keeps the session.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <thread>

#include "netns/netns_util.h"

namespace netns {
namespace {

class AwgdThemes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

std::string PubOf(const Bed& bed, char side) {
  return netns::Run("cat " + bed.state_dir() + "/pub-" + side).output.substr(0, 44);
}

// Bytes sent to the peer, from `wg show IFNAME transfer`.
unsigned long long TxBytes(const Bed& bed, char side) {
  std::istringstream in(bed.InNs(side, "wg show " + bed.ifname(side) + " transfer").output);
  std::string key;
  unsigned long long rx = 0, tx = 0;
  in >> key >> rx >> tx;
  return tx;
}

// The peer's endpoint is moved behind the tunnel itself (an address of the tunnel's own subnet,
// which the tunnel's allowed IPs also cover): every datagram to it is routed back into the device.
// The loop must not grow: the kernel's own test allows 70,000 bytes for ten pings.
TEST_F(AwgdThemes, TunnelRoutedIntoItselfDoesNotGrow) {
  Bed bed("l");
  ASSERT_TRUE(bed.up());
  auto t = bed.Script("tunnel " + bed.name() + " awgd awgd");
  ASSERT_EQ(t.code, 0) << t.output;
  ASSERT_EQ(bed.InNs('a', "ping -c 1 -W 2 10.201.0.2").code, 0) << bed.DeviceLog('a');  // a session
  ASSERT_EQ(bed.InNs('a', "wg set " + bed.ifname('a') + " peer " + PubOf(bed, 'b') + " endpoint 10.201.0.2:7").code, 0);
  const auto before = TxBytes(bed, 'a');
  bed.InNs('a', "ping -c 10 -f -W 1 10.201.0.2");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto pushed = TxBytes(bed, 'a') - before;
  std::printf("bytes pushed into the loop: %llu\n", pushed);
  EXPECT_LT(pushed, 70000u) << bed.DeviceLog('a');
  EXPECT_NE(bed.DeviceLog('a').find("Avoiding routing loop to 10.201.0.2:7"), std::string::npos);
  // The device still works once the endpoint is sound again.
  ASSERT_EQ(bed.InNs('a', "wg set " + bed.ifname('a') + " peer " + PubOf(bed, 'b') + " endpoint 10.200.0.2:51002").code, 0);
  EXPECT_EQ(bed.InNs('a', "ping -c 2 -i 0.2 -W 2 10.201.0.2").code, 0);
}

// The tunnel interface moves to a third namespace (its sockets stay where awgd runs) and its MTU
// changes there: the padding of transport messages follows the new MTU. A 1,290-byte packet is
// padded to 1,296 bytes (a multiple of 16) under MTU 1,420, but not beyond the MTU under 1,290.
TEST_F(AwgdThemes, MtuIsFollowedAfterTheInterfaceMoved) {
  Bed bed("m");
  ASSERT_TRUE(bed.up());
  auto t = bed.Script("tunnel " + bed.name() + " awgd awgd");
  ASSERT_EQ(t.code, 0) << t.output;
  const std::string ns_c = bed.name() + "c", ifa = bed.ifname('a');
  ASSERT_EQ(netns::Run("ip netns add " + ns_c).code, 0);
  struct RemoveNs {
    std::string ns;
    ~RemoveNs() { netns::Run("ip netns del " + ns); }
  } remove{ns_c};
  for (const std::string& cmd : {"ip -n " + bed.ns('a') + " link set " + ifa + " netns " + ns_c,
                                 "ip -n " + ns_c + " addr add 10.201.0.1/24 dev " + ifa,
                                 "ip -n " + ns_c + " link set " + ifa + " mtu 1290",
                                 "ip -n " + ns_c + " link set " + ifa + " up"})
    ASSERT_EQ(netns::Run(cmd).code, 0) << cmd;
  // awgd looks at the MTU at most once a second while packets flow.
  netns::Run("ip netns exec " + ns_c + " ping -c 3 -i 0.6 -W 2 10.201.0.2");
  UdpCapture capture(bed.ns('a'), bed.veth('a'), {51001, 51002});
  EXPECT_EQ(netns::Run("ip netns exec " + ns_c + " ping -c 2 -i 0.2 -W 2 -M do -s 1262 10.201.0.2").code, 0)
      << bed.DeviceLog('a');
  size_t full = 0;
  for (const auto& d : capture.Stop()) {
    if (!d.outgoing || d.payload.size() < 1000) continue;
    ++full;
    EXPECT_EQ(d.payload.size(), 32u + 1290u) << "padded as if the MTU were still 1,420";
  }
  EXPECT_EQ(full, 2u);
}

// Keys through the wg tool: a key written with bits that clamping changes reads back clamped (a
// key text starting with "+" written as "/" reads back with "+"), and writing it does not end the
// session.
TEST_F(AwgdThemes, PrivateKeyReadsBackClampedAndKeepsTheSession) {
  Bed bed("k");
  ASSERT_TRUE(bed.up());
  auto t = bed.Script("tunnel " + bed.name() + " awgd awgd");
  ASSERT_EQ(t.code, 0) << t.output;
  ASSERT_EQ(bed.InNs('a', "ping -c 1 -W 2 10.201.0.2").code, 0);
  const std::string ifa = bed.ifname('a');
  auto handshake = [&] { return bed.InNs('a', "wg show " + ifa + " latest-handshakes").output; };
  const std::string first = handshake();
  std::string key = bed.InNs('a', "wg show " + ifa + " private-key").output.substr(0, 44);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new handshake would show
  // Base64: character 0 holds the top six bits of byte 0 (its lowest bit is byte 0's bit 2);
  // character 41 holds bits 7-4 of byte 31 in its bits 3-0.
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto with = [&](size_t at, int set, int clear) {
    std::string k = key;
    k[at] = kAlphabet[(kAlphabet.find(k[at]) | set) & ~clear];
    return k;
  };
  struct Case {
    const char* what;
    std::string written;
  } cases[] = {
      {"bit 2 of byte 0 set", with(0, 1, 0)},
      {"top bit of byte 31 set", with(41, 8, 0)},
      {"bit 6 of byte 31 clear", with(41, 0, 4)},
  };
  for (const auto& c : cases) {
    ASSERT_NE(c.written, key) << c.what;
    auto file = bed.state_dir() + "/written-key";
    ASSERT_EQ(netns::Run("printf '%s\\n' '" + c.written + "' > " + file).code, 0);
    ASSERT_EQ(bed.InNs('a', "wg set " + ifa + " private-key " + file).code, 0) << c.what;
    EXPECT_EQ(bed.InNs('a', "wg show " + ifa + " private-key").output.substr(0, 44), key) << c.what << ": wrote " << c.written;
  }
  EXPECT_EQ(bed.InNs('a', "ping -c 2 -i 0.2 -W 2 10.201.0.2").code, 0);
  EXPECT_EQ(handshake(), first) << "the session was restarted";
}

}  // namespace
}  // namespace netns
