// An established tunnel under a handshake flood: 20,000 initiations a second with valid mac1 from
// 32 source addresses at awgd's listen port while TCP runs through the tunnel. The device answers
// with cookie replies instead of doing a Diffie-Hellman for each, its queue stays bounded, and the
// tunnel keeps carrying data.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "device/crypto.h"
#include "netns/handshake_flood.h"
#include "netns/netns_util.h"

namespace netns {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Resident memory of a process in kB (0 when unknown).
long RssKb(const std::string& pid) {
  std::istringstream status(ReadFile("/proc/" + pid + "/status"));
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

TEST(HandshakeFlood, TunnelKeepsWorkingAndTheFloodGetsCookieReplies) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Bed bed("f");
  ASSERT_TRUE(bed.up());
  auto t = bed.Script("tunnel " + bed.name() + " awgd awgd");
  ASSERT_EQ(t.code, 0) << t.output;
  auto pub = device::KeyFromBase64(base::TrimSpace(ReadFile(bed.state_dir() + "/pub-b")));
  ASSERT_TRUE(pub.ok());
  std::istringstream pids(ReadFile(bed.state_dir() + "/pids"));
  std::string pid_a, pid_b;
  pids >> pid_a >> pid_b;
  ASSERT_FALSE(pid_b.empty());

  std::vector<std::string> sources;
  for (int i = 0; i < 32; ++i) {
    sources.push_back("10.200.0." + std::to_string(100 + i));
    ASSERT_EQ(netns::Run("ip -n " + bed.ns('a') + " addr add " + sources.back() + "/24 dev " + bed.veth('a')).code, 0);
  }
  ASSERT_TRUE(TcpTransfer(bed.ns('a'), bed.ns('b'), "10.201.0.2", 5501, 5 * 1000 * 1000).ok);
  const long rss_before = RssKb(pid_b);

  FloodResult flood;
  std::thread flooder([&] {
    std::string err = InNamespace(bed.ns('a'), [&] {
      flood = FloodHandshakes(sources, "10.200.0.2", 51002, *pub, 20000, std::chrono::milliseconds(4000));
    });
    if (!err.empty()) flood.error = err;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // During the flood: data both ways through the established tunnel, and pings.
  auto ab = TcpTransfer(bed.ns('a'), bed.ns('b'), "10.201.0.2", 5502, 20 * 1000 * 1000);
  auto ba = TcpTransfer(bed.ns('b'), bed.ns('a'), "10.201.0.1", 5503, 20 * 1000 * 1000);
  auto ping = bed.InNs('a', "ping -c 5 -i 0.2 -W 2 10.201.0.2");
  const long rss_during = RssKb(pid_b);
  flooder.join();

  ASSERT_TRUE(flood.error.empty()) << flood.error;
  EXPECT_TRUE(ab.ok) << ab.error;
  EXPECT_TRUE(ba.ok) << ba.error;
  EXPECT_EQ(ping.code, 0) << ping.output;
  std::printf("flood: %llu initiations in %.1f s, %llu cookie replies, %llu other replies; awgd RSS %ld kB before, %ld kB during\n",
              static_cast<unsigned long long>(flood.sent), flood.seconds,
              static_cast<unsigned long long>(flood.cookie_replies), static_cast<unsigned long long>(flood.other_replies),
              rss_before, rss_during);
  EXPECT_GT(flood.sent, 40000u);
  // Nearly every initiation gets a cookie reply once the device is under load; some are lost to
  // full socket buffers or the bounded handshake queue on a busy machine.
  EXPECT_GT(flood.cookie_replies, flood.sent / 4);
  EXPECT_EQ(flood.other_replies, 0u);  // no handshake response to a message without a valid mac2
  // Bounded queues: the flood costs the device no more than a few megabytes.
  EXPECT_LT(rss_during - rss_before, 32 * 1024) << "before " << rss_before << " kB, during " << rss_during << " kB";
}

}  // namespace
}  // namespace netns
