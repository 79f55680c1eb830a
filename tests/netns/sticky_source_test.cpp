// awgd answers a peer from the local address the peer's datagrams came to: a server namespace with
// two addresses on one link and one on a second link, the client contacting each (IPv4 and IPv6),
// the source of every answer checked on the wire; then the contacted address goes away and the
// server falls back to the system's choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "netns/netns_util.h"

namespace netns {
namespace {

const std::vector<uint16_t> kPorts = {51001, 51002};

// Sources of the server's datagrams to the client on the server's veth, from the first datagram
// that came in to `contacted` on.
std::vector<std::string> AnswerSources(const std::vector<SeenDatagram>& seen, const std::string& contacted) {
  std::vector<std::string> sources;
  bool heard = false;
  for (const auto& d : seen) {
    if (!d.outgoing && d.dport == 51002 && d.dst == contacted) heard = true;
    if (heard && d.outgoing && d.sport == 51002) sources.push_back(d.src);
  }
  return sources;
}

std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
  return s;
}

class StickySource : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  }
};

TEST_F(StickySource, AnswersLeaveFromTheContactedAddressAndFallBackWhenItGoes) {
  Bed bed("s");
  ASSERT_TRUE(bed.up());
  auto t = bed.Script("tunnel " + bed.name() + " awgd awgd");
  ASSERT_EQ(t.code, 0) << t.output;
  const std::string vb = bed.veth('b');
  // The server: a second address on the veth, and a second link (a veth pair of its own) with an
  // address of its own, which the client reaches through the first veth.
  for (const std::string& cmd : {"ip addr add 10.200.0.3/24 dev " + vb, "ip addr add fd20::3/64 dev " + vb + " nodad",
                                 std::string("ip link add d0 type veth peer name d1"), std::string("ip addr add 10.50.0.2/24 dev d0"),
                                 std::string("ip addr add fd50::2/64 dev d0 nodad"), std::string("ip link set d1 up"),
                                 std::string("ip link set d0 up")})
    ASSERT_EQ(bed.InNs('b', cmd).code, 0) << cmd;
  ASSERT_EQ(bed.InNs('a', "ip route add 10.50.0.0/24 via 10.200.0.2").code, 0);
  ASSERT_EQ(bed.InNs('a', "ip -6 route add fd50::/64 via fd20::2").code, 0);
  const std::string pub_b = netns::Run("cat " + bed.state_dir() + "/pub-b").output.substr(0, 44);

  struct Case {
    const char* what;
    std::string contacted, endpoint;
  } cases[] = {
      {"first address of the link", "10.200.0.2", "10.200.0.2:51002"},
      {"second address of the link", "10.200.0.3", "10.200.0.3:51002"},
      {"address of the other link", "10.50.0.2", "10.50.0.2:51002"},
      {"IPv6: first address of the link", "fd20::2", "[fd20::2]:51002"},
      {"IPv6: second address of the link", "fd20::3", "[fd20::3]:51002"},
      {"IPv6: address of the other link", "fd50::2", "[fd50::2]:51002"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(bed.InNs('a', "wg set " + bed.ifname('a') + " peer " + pub_b + " endpoint " + c.endpoint).code, 0);
    UdpCapture capture(bed.ns('b'), vb, kPorts);
    EXPECT_EQ(bed.InNs('a', "ping -c 3 -i 0.2 -W 2 10.201.0.2").code, 0) << c.what << "\n" << bed.DeviceLog('b');
    auto sources = AnswerSources(capture.Stop(), c.contacted);
    ASSERT_TRUE(capture.error().empty()) << capture.error();
    ASSERT_FALSE(sources.empty()) << c.what << ": no answer seen";
    std::printf("%-34s contacted %-11s answered from %s\n", c.what, c.contacted.c_str(), Join(sources).c_str());
    EXPECT_EQ(std::count(sources.begin(), sources.end(), c.contacted), std::ssize(sources))
        << c.what << ": answers from " << Join(sources);
  }

  // The remembered address goes away: the server's next datagrams leave from the system's choice
  // (the veth's other address), and the client follows them there.
  struct Fallback {
    const char* what;
    std::string endpoint, gone, family_flag, client_addr, chosen;
  } fallbacks[] = {
      {"IPv4", "10.200.0.3:51002", "10.200.0.3/24", "-4", "10.201.0.1", "10.200.0.2"},
      {"IPv6", "[fd20::3]:51002", "fd20::3/64", "-6", "fd21::1", "fd20::2"},
  };
  for (const auto& f : fallbacks) {
    ASSERT_EQ(bed.InNs('a', "wg set " + bed.ifname('a') + " peer " + pub_b + " endpoint " + f.endpoint).code, 0);
    ASSERT_EQ(bed.InNs('a', "ping -c 2 -i 0.2 -W 2 10.201.0.2").code, 0) << f.what;
    ASSERT_EQ(bed.InNs('b', "ip " + f.family_flag + " addr del " + f.gone + " dev " + vb).code, 0);
    UdpCapture capture(bed.ns('b'), vb, kPorts);
    EXPECT_EQ(bed.InNs('b', "ping -c 3 -i 0.2 -W 2 " + f.client_addr).code, 0) << f.what << "\n" << bed.DeviceLog('b');
    std::vector<std::string> sources;
    for (const auto& d : capture.Stop())
      if (d.outgoing && d.sport == 51002) sources.push_back(d.src);
    ASSERT_FALSE(sources.empty()) << f.what;
    std::printf("%-34s %s gone, answered from %s\n", f.what, f.gone.c_str(), Join(sources).c_str());
    EXPECT_EQ(std::count(sources.begin(), sources.end(), f.chosen), std::ssize(sources)) << f.what << ": " << Join(sources);
  }
}

}  // namespace
}  // namespace netns
