// The device's Linux UDP bind in a namespace: both families on one port, batch receive with the
// sender's address, and the socket binder: bound to an interface, to the wrong one, blackholed.
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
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
  Endpoint ep = *Endpoint::Parse(to);
  return b.Send(std::span<const device::Bytes>(&one, 1), ep);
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

// A datagram whose bytes tell its index and length.
std::vector<uint8_t> Numbered(size_t index, size_t len) {
  std::vector<uint8_t> d(len);
  for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(index * 7 + i);
  return d;
}

// Segmented sends and GRO receives between two binds, and each against a plain socket: every
// datagram arrives whole, once and in order, whatever the runs of sizes in a batch; datagrams too
// large for segments of the path still leave (one by one, fragmented).
TEST(LinuxBindTest, OffloadedBatchesArriveWholeAndInOrder) {
  if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
  Bed bed("o");
  ASSERT_TRUE(bed.up());
  device::LinuxBind a, b;
  std::vector<device::Bind::ReceiveFunc> ra, rb;
  uint16_t pa = 0, pb = 0;
  ASSERT_EQ(InNamespace(bed.ns('a'), [&] { pa = *a.Open(0, ra); }), "");
  ASSERT_EQ(InNamespace(bed.ns('b'), [&] { pb = *b.Open(0, rb); }), "");
  EXPECT_TRUE(a.SendOffload(Family::kV4));
  EXPECT_TRUE(b.ReceiveOffload(Family::kV4));
  std::unique_ptr<Listener> plain;
  ASSERT_EQ(InNamespace(bed.ns('b'), [&] { plain = std::make_unique<Listener>(AF_INET, "10.200.0.2", 6001); }), "");
  bed.InNs('a', "ping -c 1 -W 2 10.200.0.2");
  auto to_b = *Endpoint::Parse("10.200.0.2:" + std::to_string(pb));

  // Runs of 1400 bytes ended by a shorter one, a run of another size, single ones between.
  std::vector<size_t> sizes;
  for (int i = 0; i < 60; ++i) sizes.push_back(1400);
  sizes.push_back(700);
  for (int i = 0; i < 39; ++i) sizes.push_back(1000);
  sizes.push_back(1200);
  sizes.push_back(64);
  for (int i = 0; i < 70; ++i) sizes.push_back(200);  // more than one segmented send holds
  std::vector<std::vector<uint8_t>> sent;
  std::vector<device::Bytes> views;
  for (size_t i = 0; i < sizes.size(); ++i) sent.push_back(Numbered(i, sizes[i]));
  for (auto& d : sent) views.emplace_back(d.data(), d.size());
  ASSERT_TRUE(a.Send(views, to_b).ok());

  // Received through small batches, so that GRO runs are handed out across calls. A watchdog
  // closes the bind (failing the receive) should datagrams go missing.
  std::vector<uint8_t> storage(7 * device::kBufferSize);
  std::vector<device::Datagram> dg(7);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return done; })) b.Close();
  });
  auto receive = [&](size_t count) {
    std::vector<std::vector<uint8_t>> got;
    while (got.size() < count) {
      for (size_t i = 0; i < dg.size(); ++i) dg[i] = device::Datagram{storage.data() + i * device::kBufferSize, 0, 0, {}};
      auto n = rb[0](dg);
      if (!n.ok()) break;
      for (size_t i = 0; i < *n; ++i) {
        got.emplace_back(dg[i].data(), dg[i].data() + dg[i].len);
        EXPECT_EQ(dg[i].from.ToString(), "10.200.0.1:" + std::to_string(pa));
      }
    }
    return got;
  };
  EXPECT_EQ(receive(sent.size()), sent);

  // To a socket without GRO the kernel cuts segmented sends into datagrams.
  auto to_plain = *Endpoint::Parse("10.200.0.2:6001");
  ASSERT_TRUE(a.Send(std::span<const device::Bytes>(views.data(), 62), to_plain).ok());
  for (size_t i = 0; i < 62; ++i) {
    std::string d = plain->Next();
    ASSERT_EQ(std::vector<uint8_t>(d.begin(), d.end()), sent[i]) << "datagram " << i;
  }

  // Larger than the veth's MTU allows for a segment: sent one by one, fragmented, all arrive.
  std::vector<std::vector<uint8_t>> big;
  std::vector<device::Bytes> big_views;
  for (size_t i = 0; i < 5; ++i) big.push_back(Numbered(i, 1600));
  for (auto& d : big) big_views.emplace_back(d.data(), d.size());
  ASSERT_TRUE(a.Send(big_views, to_b).ok());
  EXPECT_EQ(receive(big.size()), big);
  EXPECT_TRUE(a.SendOffload(Family::kV4));  // still on for datagrams that fit
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  a.Close();
  b.Close();
}

}  // namespace
}  // namespace netns
