// The device's Linux UDP bind in a namespace: both families on one port, batch receive with the
// sender's address, and the socket binder: bound to an interface, to the wrong one, blackholed.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "device/linux_bind.h"
#include "netns/netns_util.h"

namespace netns {
namespace {

using device::Endpoint;
using device::Family;

// A plain UDP socket on the far side that reports what arrives.
class Listener {
 public:
  Listener(int family, const std::string& addr, uint16_t port) {
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto ep = *Endpoint::Parse(family == AF_INET ? addr + ":" + std::to_string(port) : "[" + addr + "]:" + std::to_string(port));
    if (::bind(fd_, ep.sa(), ep.sa_len()) < 0) ADD_FAILURE() << "bind " << addr << ": " << std::strerror(errno);
  }
  ~Listener() { ::close(fd_); }
  // The next datagram's text within the timeout, or empty.
  std::string Next(int ms = 500) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return "";
    char buf[2048];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

base::Result<void> SendText(device::LinuxBind& b, const std::string& text, const std::string& to) {
  device::Bytes one(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return b.Send(std::span<const device::Bytes>(&one, 1), *Endpoint::Parse(to));
}

TEST(LinuxBindTest, FamiliesReceiveAndBinding) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Bed bed("b");
  ASSERT_TRUE(bed.up());

  std::unique_ptr<Listener> v4, v6;
  ASSERT_EQ(InNamespace(bed.ns('b'), [&] {
              v4 = std::make_unique<Listener>(AF_INET, "10.200.0.2", 6000);
              v6 = std::make_unique<Listener>(AF_INET6, "fd20::2", 6000);
            }), "");
  device::LinuxBind bind;
  std::vector<device::Bind::ReceiveFunc> receivers;
  uint16_t port = 0;
  uint32_t veth = 0, lo = 0;
  ASSERT_EQ(InNamespace(bed.ns('a'), [&] {
              auto p = bind.Open(0, receivers);
              ASSERT_TRUE(p.ok()) << p.error().message();
              port = *p;
              veth = if_nametoindex(bed.veth('a').c_str());
              lo = if_nametoindex("lo");
            }), "");
  ASSERT_EQ(receivers.size(), 2u);
  ASSERT_NE(port, 0);
  ASSERT_NE(veth, 0u);

  // Neighbour discovery first, so that no datagram waits on it.
  bed.InNs('a', "ping -c 1 -W 2 10.200.0.2");
  bed.InNs('a', "ping -c 1 -W 2 fd20::2");
  ASSERT_TRUE(SendText(bind, "plain", "10.200.0.2:6000").ok());
  EXPECT_EQ(v4->Next(), "plain");
  ASSERT_TRUE(SendText(bind, "six", "[fd20::2]:6000").ok());
  EXPECT_EQ(v6->Next(), "six");

  // Bound to the veth, traffic flows; bound to loopback, it cannot reach the peer.
  ASSERT_TRUE(bind.BindToInterface(Family::kV4, veth, false).ok());
  (void)SendText(bind, "on veth", "10.200.0.2:6000");
  EXPECT_EQ(v4->Next(), "on veth");
  ASSERT_TRUE(bind.BindToInterface(Family::kV4, lo, false).ok());
  (void)SendText(bind, "on lo", "10.200.0.2:6000");
  EXPECT_EQ(v4->Next(200), "");
  // Blackholed: sends succeed and go nowhere; the other family is untouched.
  ASSERT_TRUE(bind.BindToInterface(Family::kV4, veth, true).ok());
  EXPECT_TRUE(SendText(bind, "into the hole", "10.200.0.2:6000").ok());
  EXPECT_EQ(v4->Next(200), "");
  ASSERT_TRUE(SendText(bind, "six again", "[fd20::2]:6000").ok());
  EXPECT_EQ(v6->Next(), "six again");
  ASSERT_TRUE(bind.BindToInterface(Family::kV4, 0, false).ok());
  ASSERT_TRUE(SendText(bind, "free again", "10.200.0.2:6000").ok());
  EXPECT_EQ(v4->Next(), "free again");

  // Receiving: a batch, with the sender's address.
  auto to = *Endpoint::Parse("10.200.0.1:" + std::to_string(port));
  for (const char* m : {"r1", "r2", "r3"}) ASSERT_EQ(::sendto(v4->fd(), m, 2, 0, to.sa(), to.sa_len()), 2);
  std::vector<uint8_t> storage(3 * device::kBufferSize);
  std::vector<device::Datagram> dg(3);
  for (size_t i = 0; i < 3; ++i) dg[i].buf = storage.data() + i * device::kBufferSize;
  size_t got = 0;
  std::string texts;
  while (got < 3) {
    auto n = receivers[0](std::span<device::Datagram>(dg.data() + got, 3 - got));
    ASSERT_TRUE(n.ok());
    for (size_t i = got; i < got + *n; ++i) {
      texts += std::string(reinterpret_cast<char*>(dg[i].data()), dg[i].len);
      EXPECT_EQ(dg[i].from.ToString(), "10.200.0.2:6000");
    }
    got += *n;
  }
  EXPECT_EQ(texts, "r1r2r3");
  EXPECT_TRUE(bind.SetMark(42).ok());

  // Close wakes a blocked receiver; the port can be opened again.
  base::Result<size_t> blocked = size_t{0};
  std::thread waiter([&] { blocked = receivers[1](std::span<device::Datagram>(dg.data(), 1)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bind.Close();
  waiter.join();
  EXPECT_FALSE(blocked.ok());
  ASSERT_EQ(InNamespace(bed.ns('a'), [&] {
              auto again = bind.Open(port, receivers);
              EXPECT_TRUE(again.ok() && *again == port);
            }), "");
  bind.Close();
}

}  // namespace
}  // namespace netns
