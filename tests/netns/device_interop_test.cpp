// awgd against Debian's wireguard-go and against itself, in two network namespaces configured with
// the wg tool: ping both ways, 30 MB each way with checksums, wg show, and roaming to a new address.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "netns/netns_util.h"

namespace netns {
namespace {

constexpr size_t kTransferBytes = 30 * 1000 * 1000;

struct DumpPeer {
  std::string endpoint;
  long long latest_handshake = 0;
  unsigned long long rx = 0, tx = 0;
};

// The single peer of `wg show IFNAME dump`.
DumpPeer ShowPeer(const Bed& bed, char side) {
  auto r = bed.InNs(side, "wg show " + bed.ifname(side) + " dump");
  DumpPeer p;
  std::istringstream lines(r.output);
  std::string line;
  std::getline(lines, line);  // the interface line
  if (!std::getline(lines, line)) return p;
  std::istringstream f(line);
  std::string pub, psk, allowed, keepalive;
  f >> pub >> psk >> p.endpoint >> allowed >> p.latest_handshake >> p.rx >> p.tx >> keepalive;
  return p;
}

bool Ping(const Bed& bed, char from, const std::string& addr) {
  return bed.InNs(from, "ping -c 3 -i 0.2 -W 2 " + addr).code == 0;
}

class DeviceInterop : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    if (std::string(GetParam()) == "wggo" && !HaveWireguardGo())
      GTEST_SKIP() << "wireguard-go is not installed (apt-get install --no-install-recommends wireguard-go)";
  }
};

TEST_P(DeviceInterop, PingTransferShowAndRoaming) {
  Bed bed("i");
  ASSERT_TRUE(bed.up());
  auto t = bed.Script("tunnel " + bed.name() + " awgd " + GetParam());
  ASSERT_EQ(t.code, 0) << t.output;

  // Ping both ways, over IPv4 and IPv6.
  EXPECT_TRUE(Ping(bed, 'a', "10.201.0.2")) << bed.DeviceLog('a');
  EXPECT_TRUE(Ping(bed, 'b', "10.201.0.1")) << bed.DeviceLog('a');
  EXPECT_TRUE(Ping(bed, 'a', "fd21::2"));
  EXPECT_TRUE(Ping(bed, 'b', "fd21::1"));

  // 30 MB each way; the receiver's SHA-256 matches the sender's.
  auto ab = TcpTransfer(bed.ns('a'), bed.ns('b'), "10.201.0.2", 5301, kTransferBytes);
  EXPECT_TRUE(ab.ok) << "a to b: " << ab.error;
  auto ba = TcpTransfer(bed.ns('b'), bed.ns('a'), "fd21::1", 5302, kTransferBytes);
  EXPECT_TRUE(ba.ok) << "b to a: " << ba.error;

  // wg show on awgd: a recent handshake and both counters past the transfers.
  auto shown = ShowPeer(bed, 'a');
  long long now = static_cast<long long>(std::time(nullptr));
  EXPECT_GT(shown.latest_handshake, now - 120);
  EXPECT_LE(shown.latest_handshake, now + 1);
  EXPECT_GT(shown.rx, kTransferBytes);
  EXPECT_GT(shown.tx, kTransferBytes);
  EXPECT_EQ(shown.endpoint, "10.200.0.2:51002");

  // The peer moves to a new address and port (as behind a new NAT mapping); awgd learns it from
  // the peer's next authenticated packet. The port change makes wireguard-go drop the source
  // address it had pinned, which it cannot use any more.
  ASSERT_EQ(netns::Run("ip -n " + bed.ns('b') + " addr del 10.200.0.2/24 dev " + bed.veth('b')).code, 0);
  ASSERT_EQ(netns::Run("ip -n " + bed.ns('b') + " addr add 10.200.0.3/24 dev " + bed.veth('b')).code, 0);
  ASSERT_EQ(bed.InNs('b', "wg set " + bed.ifname('b') + " listen-port 51003").code, 0);
  EXPECT_TRUE(Ping(bed, 'b', "10.201.0.1")) << bed.DeviceLog('a');
  EXPECT_EQ(ShowPeer(bed, 'a').endpoint, "10.200.0.3:51003");
  EXPECT_TRUE(Ping(bed, 'a', "10.201.0.2"));
}

INSTANTIATE_TEST_SUITE_P(Peers, DeviceInterop, ::testing::Values("wggo", "awgd"),
                         [](const auto& info) { return std::string(info.param) == "wggo" ? "WireguardGo" : "Awgd"; });

}  // namespace
}  // namespace netns
