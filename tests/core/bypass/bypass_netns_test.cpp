// The bypass client in a client namespace whose "physical" veth leads to a server namespace with an
// HTTP service and three DNS resolvers, while a TUN interface holds a cheaper default route.
#include "core/bypass/bypass.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "netns/netns_util.h"

namespace core::bypass {
namespace {

using namespace std::chrono_literals;

constexpr const char* kServiceAddr = "10.54.0.1";  // behind the server namespace, not on-link
const char* const kResolverAddrs[3] = {"10.53.0.1", "10.53.0.2", "10.53.0.3"};

// A DNS server answering A queries: "service.test" with kServiceAddr, "v6only.test" with no
// address, anything else with NXDOMAIN. It counts the queries it saw.
class DnsResponder {
 public:
  DnsResponder(const std::string& ns, const std::string& addr) {
    std::string err = netns::InNamespace(ns, [&] {
      fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) thread_ = std::thread([this] { Serve(); });
  }
  ~DnsResponder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int queries() const { return queries_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t q[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 17) continue;
      ++queries_;
      // The question: labels from offset 12, then type and class.
      std::string name;
      size_t i = 12;
      while (i < static_cast<size_t>(n) && q[i] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<char*>(q + i + 1), q[i]);
        i += q[i] + 1;
      }
      size_t qend = i + 5;
      if (qend > static_cast<size_t>(n)) continue;
      uint16_t qtype = static_cast<uint16_t>(q[i + 1] << 8 | q[i + 2]);
      std::vector<uint8_t> r(q, q + qend);
      r[2] = 0x81;  // QR, RD
      r[3] = 0x80;  // RA
      r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
      if (name == "service.test" && qtype == 1) {
        r[7] = 1;
        uint8_t addr[4];
        inet_pton(AF_INET, kServiceAddr, addr);
        const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, addr[0], addr[1], addr[2], addr[3]};
        r.insert(r.end(), rr, rr + sizeof rr);
      } else if (name != "v6only.test") {
        r[3] |= 3;  // NXDOMAIN
      }
      ::sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

// A client namespace C with veth to a server namespace S (10.200.0.1 - 10.200.0.2); S holds the
// service and the resolvers on its loopback; C's default route goes through the veth (metric 100).
class BypassBed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = netns::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    std::string id = std::to_string(::getpid() % 100000);
    c_ = "byc" + id;
    s_ = "bys" + id;
    veth_ = "byv" + id;
    std::string cmds[] = {
        "ip netns add " + c_,
        "ip netns add " + s_,
        "ip link add " + veth_ + "c netns " + c_ + " type veth peer name " + veth_ + "s netns " + s_,
        "ip -n " + c_ + " link set lo up",
        "ip -n " + s_ + " link set lo up",
        "ip -n " + c_ + " addr add 10.200.0.1/24 dev " + veth_ + "c",
        "ip -n " + s_ + " addr add 10.200.0.2/24 dev " + veth_ + "s",
        "ip -n " + c_ + " link set " + veth_ + "c up",
        "ip -n " + s_ + " link set " + veth_ + "s up",
        "ip -n " + s_ + " addr add " + std::string(kServiceAddr) + "/32 dev lo",
        "ip -n " + s_ + " addr add 10.53.0.1/32 dev lo",
        "ip -n " + s_ + " addr add 10.53.0.2/32 dev lo",
        "ip -n " + s_ + " addr add 10.53.0.3/32 dev lo",
        "ip -n " + c_ + " route add default via 10.200.0.2 metric 100",
    };
    for (const std::string& cmd : cmds) {
      auto r = netns::Run(cmd);
      ASSERT_EQ(r.code, 0) << cmd << ": " << r.output;
    }
    for (const char* a : kResolverAddrs) {
      resolvers_.push_back(std::make_unique<DnsResponder>(s_, a));
      ASSERT_TRUE(resolvers_.back()->ok()) << a;
    }
    netns::InNamespace(s_, [&] { bound_ = server_.bind_to_port(kServiceAddr, 8080); });
    ASSERT_TRUE(bound_);
    server_.Get("/ping", [](const httplib::Request&, httplib::Response& res) { res.set_content("pong", "text/plain"); });
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    server_.stop();
    if (server_thread_.joinable()) server_thread_.join();
    resolvers_.clear();
    if (tun_fd_ >= 0) ::close(tun_fd_);
    if (!c_.empty()) netns::Run("ip netns del " + c_);
    if (!s_.empty()) netns::Run("ip netns del " + s_);
  }

  // A TUN interface in C, held open by this test, with a default route cheaper than the veth's.
  uint32_t AddTunnel() {
    uint32_t index = 0;
    netns::InNamespace(c_, [&] {
      tun_fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
      ifreq ifr{};
      ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
      std::snprintf(ifr.ifr_name, IFNAMSIZ, "bytun");
      if (tun_fd_ < 0 || ::ioctl(tun_fd_, TUNSETIFF, &ifr) != 0) return;
      index = if_nametoindex("bytun");
    });
    EXPECT_NE(index, 0u);
    for (std::string cmd : {"ip -n " + c_ + " addr add 10.99.0.2/32 dev bytun", "ip -n " + c_ + " link set bytun up",
                            "ip -n " + c_ + " route add default dev bytun metric 0"}) {
      auto r = netns::Run(cmd);
      EXPECT_EQ(r.code, 0) << cmd << ": " << r.output;
    }
    return index;
  }
  // IPv4 packets the kernel routed into the TUN interface since the last call, to `prefix`.
  int TunnelPacketsTo(const std::string& prefix) {
    int count = 0;
    uint8_t pkt[2048];
    ssize_t n;
    while ((n = ::read(tun_fd_, pkt, sizeof pkt)) > 0) {
      if (n < 20 || (pkt[0] >> 4) != 4) continue;
      char dst[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, pkt + 16, dst, sizeof dst);
      if (std::string(dst).rfind(prefix, 0) == 0) ++count;
    }
    return count;
  }
  std::vector<std::string> ResolverList() const {
    std::vector<std::string> out;
    for (const char* a : kResolverAddrs) out.push_back(std::string(a) + ":53");
    return out;
  }
  // GET address on a thread of C through a client with `lookup`; the answer body or the error.
  std::string GetInClient(const InterfaceLookup& lookup, const std::string& url) {
    std::string out;
    netns::InNamespace(c_, [&] {
      auto client = NewBypassHTTPClient(lookup, 5s, ResolverList());
      auto resp = client->Get(base::Context::Background(), url);
      out = resp ? resp->body : "error: " + resp.error().message();
    });
    return out;
  }
  uint32_t Index(const std::string& name) {
    uint32_t index = 0;
    netns::InNamespace(c_, [&] { index = if_nametoindex(name.c_str()); });
    return index;
  }

  std::string c_, s_, veth_;
  std::vector<std::unique_ptr<DnsResponder>> resolvers_;
  httplib::Server server_;
  bool bound_ = false;
  std::thread server_thread_;
  int tun_fd_ = -1;
};

TEST_F(BypassBed, RequestsAndLookupsLeaveByTheVethInTurnWhileTheTunnelHoldsTheDefaultRoute) {
  uint32_t tun = AddTunnel();
  uint32_t veth = Index(veth_ + "c");
  InterfaceLookup lookup = [&] {
    uint32_t physical = 0;
    netns::InNamespace(c_, [&] { physical = ResolveBypassIfindex(tun); });
    return Interfaces{physical, tun};
  };
  EXPECT_EQ(lookup().physical, veth);

  // An ordinary socket follows the tunnel's default route: the test would prove nothing otherwise.
  netns::InNamespace(c_, [&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    inet_pton(AF_INET, kResolverAddrs[0], &a.sin_addr);
    ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::close(fd);
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(TunnelPacketsTo("10.53.0."), 1);

  // Each look-up makes one query connection, to the next resolver of the list.
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    std::vector<int> before;
    for (auto& r : resolvers_) before.push_back(r->queries());
    EXPECT_EQ(GetInClient(lookup, "http://service.test:8080/ping"), "pong");
    for (size_t k = 0; k < resolvers_.size(); ++k)
      for (int n = before[k]; n < resolvers_[k]->queries(); ++n) order.push_back(static_cast<int>(k));
  }
  ASSERT_EQ(order.size(), 6u);
  for (size_t i = 1; i < order.size(); ++i) EXPECT_EQ(order[i], (order[i - 1] + 1) % 3) << "look-up " << i;
  EXPECT_EQ(TunnelPacketsTo("10.5"), 0) << "a query or a request entered the tunnel";

  // A name with no IPv4 address cannot be reached.
  EXPECT_NE(GetInClient(lookup, "http://v6only.test:8080/ping").find("no such host"), std::string::npos);
}

TEST_F(BypassBed, WithoutAPhysicalDefaultRouteEveryRequestFails) {
  uint32_t tun = AddTunnel();
  InterfaceLookup lookup = [&] {
    uint32_t physical = 0;
    netns::InNamespace(c_, [&] { physical = ResolveBypassIfindex(tun); });
    return Interfaces{physical, tun};
  };
  ASSERT_EQ(netns::Run("ip -n " + c_ + " route del default via 10.200.0.2").code, 0);
  for (std::string url : {std::string("http://service.test:8080/ping"), std::string("http://") + kServiceAddr + ":8080/ping"})
    EXPECT_NE(GetInClient(lookup, url).find("bypass: no physical default route while tunnel is up"), std::string::npos) << url;
  EXPECT_EQ(TunnelPacketsTo("10.5"), 0);

  // No tunnel and no route at all: the socket stays unbound and meets the ordinary error.
  InterfaceLookup none = [&] {
    uint32_t physical = 0;
    netns::InNamespace(c_, [&] { physical = ResolveBypassIfindex(0); });
    return Interfaces{physical, 0};
  };
  ASSERT_EQ(netns::Run("ip -n " + c_ + " route del default dev bytun").code, 0);
  std::string got = GetInClient(none, std::string("http://") + kServiceAddr + ":8080/ping");
  EXPECT_NE(got.find("network is unreachable"), std::string::npos) << got;
}

TEST_F(BypassBed, TheCheapestUpDefaultRouteOutsideTheTunnelWins) {
  // Two more "physical" links: veth pairs inside C, each end up so that both are operational.
  for (std::string cmd : {"ip -n " + c_ + " route del default via 10.200.0.2",
                          "ip -n " + c_ + " link add byd25 type veth peer name byp25",
                          "ip -n " + c_ + " link add byd35 type veth peer name byp35",
                          "ip -n " + c_ + " link set byp25 up", "ip -n " + c_ + " link set byp35 up",
                          "ip -n " + c_ + " link set byd25 up", "ip -n " + c_ + " link set byd35 up",
                          "ip -n " + c_ + " route add default dev byd35 metric 35",
                          "ip -n " + c_ + " route add default dev byd25 metric 25"}) {
    auto r = netns::Run(cmd);
    ASSERT_EQ(r.code, 0) << cmd << ": " << r.output;
  }
  uint32_t tun = AddTunnel();  // metric 0: cheapest of all, but the tunnel's own
  uint32_t d25 = Index("byd25"), d35 = Index("byd35");
  auto resolve = [&](uint32_t own) {
    uint32_t got = 0;
    netns::InNamespace(c_, [&] { got = ResolveBypassIfindex(own); });
    return got;
  };
  EXPECT_EQ(resolve(tun), d25);
  EXPECT_EQ(resolve(0), tun);  // no tunnel known: every default route counts
  ASSERT_EQ(netns::Run("ip -n " + c_ + " link set byd25 down").code, 0);
  EXPECT_EQ(resolve(tun), d35);
  ASSERT_EQ(netns::Run("ip -n " + c_ + " link set byd35 down").code, 0);
  EXPECT_EQ(resolve(tun), 0u);
}

}  // namespace
}  // namespace core::bypass
