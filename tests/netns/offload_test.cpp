// The TUN offloads of awgd end to end: an application's UDP segmentation offload send (one
// super-datagram) crosses the tunnel as the datagrams it stands for, over both families.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "device/endpoint.h"
#include "netns/netns_util.h"

namespace netns {
namespace {

// Twenty full 1000-byte segments and a 300-byte tail make one 20300-byte send, which should arrive
// as 21 datagrams.
constexpr size_t kSegment = 1000;
constexpr size_t kSegments = 20;
constexpr size_t kTail = 300;

std::vector<uint8_t> Payload() {
  std::vector<uint8_t> p(kSegment * kSegments + kTail);
  // Each byte depends on its position and on its segment index, so misordered or repeated segments
  // make the final comparison fail.
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 13 + i / kSegment);
  return p;
}

TEST(TunOffload, SegmentedUdpSendArrivesAsItsDatagrams) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Bed bed("u");
  ASSERT_TRUE(bed.up());
  auto t = bed.Script("tunnel " + bed.name() + " awgd awgd");
  ASSERT_EQ(t.code, 0) << t.output;
  ASSERT_EQ(bed.InNs('a', "ping -c 1 -W 2 10.201.0.2").code, 0) << bed.DeviceLog('a');
  ASSERT_EQ(bed.InNs('a', "ping -c 1 -W 2 fd21::2").code, 0);
  const auto payload = Payload();

  for (const char* addr : {"10.201.0.2:7001", "[fd21::2]:7002"}) {
    SCOPED_TRACE(addr);
    auto to = *device::Endpoint::Parse(addr);
    int family = to.family() == device::Family::kV4 ? AF_INET : AF_INET6;
    int rx = -1, tx = -1;
    // The sockets are created on threads inside the namespaces and stay there, while this thread
    // uses them afterwards.
    ASSERT_EQ(InNamespace(bed.ns('b'), [&] {
                rx = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                ASSERT_EQ(::bind(rx, to.sa(), to.sa_len()), 0) << std::strerror(errno);
              }), "");
    ASSERT_EQ(InNamespace(bed.ns('a'), [&] { tx = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0); }), "");
    int segment = kSegment;
    // UDP_SEGMENT makes a single send leave as datagrams of kSegment bytes, with the last one
    // shorter.
    ASSERT_EQ(::setsockopt(tx, SOL_UDP, UDP_SEGMENT, &segment, sizeof(segment)), 0) << std::strerror(errno);
    ASSERT_EQ(::sendto(tx, payload.data(), payload.size(), 0, to.sa(), to.sa_len()), static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);

    std::vector<uint8_t> got;
    // There are kSegments + 1 receives: 20 of 1000 bytes and the 300-byte tail, each allowed 3 s
    // to arrive.
    for (size_t i = 0; i <= kSegments; ++i) {
      pollfd p{rx, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 3000), 1) << "datagram " << i << " did not arrive\n" << bed.DeviceLog('a');
      // The buffer is twice the segment size, so a merged datagram shows up as a wrong length
      // instead of being cut to the expected one.
      uint8_t buf[2 * kSegment];
      ssize_t n = ::recv(rx, buf, sizeof(buf), 0);
      ASSERT_EQ(n, static_cast<ssize_t>(i < kSegments ? kSegment : kTail)) << "datagram " << i;
      got.insert(got.end(), buf, buf + n);
    }
    EXPECT_EQ(got, payload);
    ::close(rx);
    ::close(tx);
  }
}

}  // namespace
}  // namespace netns
