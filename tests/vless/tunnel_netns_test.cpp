// The VLESS manager over our proxy core in a client namespace, v2ray serving in the server
// namespace: the adapter comes up from a service envelope, traffic and DNS reach server-side
// addresses through it, and Disconnect leaves routes and resolver file as they were.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <tuple>

#include "base/format.h"
#include "base/log.h"
#include "vless/capture_sink.h"
#include "vless/bed.h"
#include "vless/manager.h"

namespace {

using namespace std::chrono_literals;

std::string ReadText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

using vbed::DigestTransfer;
using vbed::HttpGet;

std::string UdpExchange(const std::string& addr, uint16_t port, const std::vector<uint8_t>& msg) {
  vbed::SocketAddress sa = vbed::ToSocketAddress(addr, port);
  int fd = ::socket(sa.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  std::string out;
  for (int attempt = 0; attempt < 5 && out.empty(); ++attempt) {
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&sa.ss), sa.len);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 1000) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.assign(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// Sends `count` datagrams of different sizes and contents at once and collects the echoes for up to
// two seconds; answers how many came back and whether each was one of those sent, unchanged.
std::pair<int, bool> UdpBurst(const std::string& addr, uint16_t port, int count) {
  vbed::SocketAddress sa = vbed::ToSocketAddress(addr, port);
  int fd = ::socket(sa.family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int size = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::set<std::string> sent;
  for (int i = 0; i < count; ++i) {
    std::string d = std::to_string(i) + ":" + std::string(static_cast<size_t>(i * 37 % 1400), static_cast<char>('a' + i % 26));
    sent.insert(d);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&sa.ss), sa.len);
  }
  int got = 0;
  bool whole = true;
  auto end = std::chrono::steady_clock::now() + 2s;
  while (got < count && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) continue;
    ++got;
    whole = whole && sent.count(std::string(buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  return {got, whole};
}

std::vector<uint8_t> DnsQuery(const std::string& name) {
  std::vector<uint8_t> q = {0xab, 0xcd, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = std::min(name.find('.', start), name.size());
    q.push_back(static_cast<uint8_t>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<ptrdiff_t>(start), name.begin() + static_cast<ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

using vtest::CaptureSink;

class TunnelTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vbed::SkipReason().empty()) return;
    bed = new vbed::Bed();
    if (!bed->ok()) return;
    servers = new vbed::Servers(bed->server_ns(), vbed::kHost);
    servers6 = new vbed::Servers(bed->server_ns(), vbed::kHost6);
    setenv("SSL_CERT_FILE", bed->cert().c_str(), 1);
    setenv("BRENVO_RESOLV_CONF", (bed->dir() + "/resolv.conf").c_str(), 1);
    setenv("BRENVO_TUNNEL_JOURNAL", (bed->dir() + "/journal").c_str(), 1);
    setenv("LOCALAPPDATA", (bed->dir() + "/home").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete servers;
    delete servers6;
    delete bed;
    for (const char* v : {"SSL_CERT_FILE", "BRENVO_RESOLV_CONF", "BRENVO_TUNNEL_JOURNAL", "LOCALAPPDATA"}) unsetenv(v);
  }
  void SetUp() override {
    if (std::string why = vbed::SkipReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(bed->ok()) << bed->error();
    std::ofstream(bed->dir() + "/resolv.conf") << "nameserver 10.210.0.2\n";
    old_sink = base::log::GetOutput();
    base::log::SetOutput(sink);
  }
  void TearDown() override {
    if (old_sink) base::log::SetOutput(old_sink);
  }

  static std::string Envelope(const std::string& kind, const std::string& extra_proxy_keys = "") {
    return vbed::Envelope(kind, servers->dns, extra_proxy_keys);
  }

  // Runs fn on a thread in the client namespace (the core's threads start from there too).
  static void InClient(const std::function<void()>& fn) { ASSERT_EQ(vbed::InNamespace(bed->client_ns(), fn), ""); }
  static std::string Product() { return "t" + std::to_string(::getpid() % 100000); }

  static vbed::Bed* bed;
  static vbed::Servers* servers;
  static vbed::Servers* servers6;  // the same servers at the server-side host's IPv6 address
  std::shared_ptr<base::log::Sink> old_sink;
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
};
vbed::Bed* TunnelTest::bed = nullptr;
vbed::Servers* TunnelTest::servers = nullptr;
vbed::Servers* TunnelTest::servers6 = nullptr;

TEST_F(TunnelTest, ConnectCarriesTcpUdpAndDnsAndDisconnectRestores) {
  auto routes_before = bed->InNs('c', "ip -4 route show table all").output;
  auto routes6_before = bed->InNs('c', "ip -6 route show table all").output;
  std::string resolv_before = ReadText(bed->dir() + "/resolv.conf");
  InClient([&] {
    auto manager = vless::NewManager(Product());
    std::string name = Product() + "-vless";
    base::Error err = manager->Connect(base::Context::Background(), Envelope("tcp"));
    ASSERT_FALSE(err) << err.message() << "\n" << sink->Text();
    EXPECT_EQ(*manager->GetStatus(base::Context::Background()), tunnel::Status::kConnected);
    EXPECT_NE(manager->TunnelInterfaceIndex(), 0u);
    EXPECT_NE(bed->InNs('c', "ip link show " + name).output.find("mtu 65520"), std::string::npos);

    // Through the tunnel the server side sees the connection coming from v2ray's own address.
    EXPECT_EQ(HttpGet(vbed::kHost, servers->http), std::string(vbed::Servers::kHttpBody) + vbed::kHost + "\n");
    std::string why;
    EXPECT_TRUE(DigestTransfer(vbed::kHost, servers->tcp_digest, 30 << 20, &why)) << why;
    EXPECT_EQ(UdpExchange(vbed::kHost, servers->udp_echo, {'p', 'i', 'n', 'g'}), "ping");
    // Datagrams sent faster than they are written to the proxy share its writes: each still comes
    // back as it was sent (a merged or cut one would not match). The echo's own socket drops some
    // of a burst this size, so only a share of them is asked for.
    auto [got, whole] = UdpBurst(vbed::kHost, servers->udp_echo, 200);
    EXPECT_GE(got, 100);
    EXPECT_TRUE(whole);

    // The system resolves through the adapter; the query reaches the server-side nameserver.
    std::string resolv = ReadText(bed->dir() + "/resolv.conf");
    ASSERT_EQ(resolv.rfind("nameserver ", 0), 0u) << resolv;
    std::string dns_server = resolv.substr(11, resolv.find('\n') - 11);
    std::string answer = UdpExchange(dns_server, 53, DnsQuery("files.server.test"));
    ASSERT_GE(answer.size(), 4u) << "no DNS answer from " << dns_server;
    EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x0a\xdc\x00\x01", 4));  // 10.220.0.1

    // The proxy server stays on the physical link, and the core's connection to it leaves from there.
    EXPECT_NE(bed->InNs('c', "ip route get 10.210.0.2").output.find(bed->client_veth()), std::string::npos);
    EXPECT_NE(bed->InNs('s', "ss -tn state established '( sport = :10001 )'").output.find("10.210.0.1:"), std::string::npos);

    ASSERT_FALSE(manager->Disconnect(base::Context::Background()));
    EXPECT_EQ(*manager->GetStatus(base::Context::Background()), tunnel::Status::kDisconnected);
    EXPECT_EQ(manager->TunnelInterfaceIndex(), 0u);
    EXPECT_NE(bed->InNs('c', "ip link show " + name).code, 0);
  });
  EXPECT_EQ(bed->InNs('c', "ip -4 route show table all").output, routes_before);
  EXPECT_EQ(bed->InNs('c', "ip -6 route show table all").output, routes6_before);
  EXPECT_EQ(ReadText(bed->dir() + "/resolv.conf"), resolv_before);
  EXPECT_FALSE(std::ifstream(bed->dir() + "/journal-vless").good());
  EXPECT_NE(sink->Text().find("[mihomo] info [TCP] "), std::string::npos);
}

// IPv6 goes into the adapter as well: a destination's IPv6 address is reached through v2ray (the
// server side sees its own address, not the client's), the proxy server's IPv6 address stays on the
// physical link, and Disconnect leaves the routes of both families as they were.
TEST_F(TunnelTest, Ipv6IsCarriedThroughTheTunnelAndRoutesOfBothFamiliesComeBack) {
  auto routes4_before = bed->InNs('c', "ip -4 route show table all").output;
  auto routes6_before = bed->InNs('c', "ip -6 route show table all").output;
  ASSERT_NE(routes6_before.find("default via fd21:0:0:210::2"), std::string::npos) << routes6_before;
  // Before the tunnel the client reaches the IPv6 host directly, from its own address.
  InClient([&] { EXPECT_EQ(HttpGet(vbed::kHost6, servers6->http), std::string(vbed::Servers::kHttpBody) + "fd21:0:0:210::1\n"); });
  InClient([&] {
    auto manager = vless::NewManager(Product());
    std::string name = Product() + "-vless";
    base::Error err = manager->Connect(base::Context::Background(), Envelope("tcp6"));
    ASSERT_FALSE(err) << err.message() << "\n" << sink->Text();
    std::string routes6 = bed->InNs('c', "ip -6 route show").output;
    EXPECT_NE(routes6.find("::/1 dev " + name), std::string::npos) << routes6;
    EXPECT_NE(routes6.find("8000::/1 dev " + name), std::string::npos) << routes6;
    EXPECT_NE(routes6.find("fd21:0:0:210::2 via fd21:0:0:210::2 dev " + bed->client_veth()), std::string::npos) << routes6;
    EXPECT_NE(bed->InNs('c', "ip -6 route get fd21:0:0:220::1").output.find("dev " + name), std::string::npos);

    EXPECT_EQ(HttpGet(vbed::kHost6, servers6->http), std::string(vbed::Servers::kHttpBody) + vbed::kHost6 + "\n");
    std::string why;
    EXPECT_TRUE(DigestTransfer(vbed::kHost6, servers6->tcp_digest, 8 << 20, &why)) << why;
    EXPECT_EQ(UdpExchange(vbed::kHost6, servers6->udp_echo, {'p', 'i', 'n', 'g', '6'}), "ping6");
    EXPECT_TRUE(sink->Holds(base::Format("--> fd21:0:0:220::1:%d match using v2", servers6->udp_echo))) << sink->Text();
    // IPv4 goes on as before, through the same proxy reached over IPv6.
    EXPECT_EQ(HttpGet(vbed::kHost, servers->http), std::string(vbed::Servers::kHttpBody) + vbed::kHost + "\n");
    EXPECT_NE(bed->InNs('s', "ss -tn state established '( sport = :10004 )'").output.find("[fd21:0:0:210::1]:"), std::string::npos);

    // An IPv6 destination the rules send DIRECT leaves from the core on the physical link (not back
    // into the adapter): the server side sees the client's own address.
    std::string direct = Envelope("tcp6");
    std::string match = R"("rules":["MATCH,PROXY"])";
    direct.replace(direct.find(match), match.size(), R"("rules":["IP-CIDR6,fd21:0:0:220::/64,DIRECT","MATCH,PROXY"])");
    err = manager->Connect(base::Context::Background(), direct);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(HttpGet(vbed::kHost6, servers6->http), std::string(vbed::Servers::kHttpBody) + "fd21:0:0:210::1\n");
    EXPECT_EQ(UdpExchange(vbed::kHost6, servers6->udp_echo, {'d', 'i', 'r'}), "dir");
    EXPECT_TRUE(sink->Holds("--> fd21:0:0:220::1:" + std::to_string(servers6->http) + " match using DIRECT")) << sink->Text();

    ASSERT_FALSE(manager->Disconnect(base::Context::Background()));
  });
  EXPECT_EQ(bed->InNs('c', "ip -4 route show table all").output, routes4_before);
  EXPECT_EQ(bed->InNs('c', "ip -6 route show table all").output, routes6_before);
  EXPECT_FALSE(std::ifstream(bed->dir() + "/journal-vless").good());
}

// One manager through the transports in turn: each Connect replaces the running configuration.
TEST_F(TunnelTest, TlsAndWebSocketTransportsReplacingTheRunningOne) {
  auto routes_before = bed->InNs('c', "ip -4 route show table all").output;
  InClient([&] {
    auto manager = vless::NewManager(Product());
    for (const char* kind : {"tls", "ws+tls", "tcp"}) {
      base::Error err = manager->Connect(base::Context::Background(), Envelope(kind));
      ASSERT_FALSE(err) << kind << ": " << err.message();
      EXPECT_EQ(*manager->GetStatus(base::Context::Background()), tunnel::Status::kConnected) << kind;
      EXPECT_EQ(HttpGet(vbed::kHost, servers->http), std::string(vbed::Servers::kHttpBody) + vbed::kHost + "\n") << kind;
      std::string why;
      EXPECT_TRUE(DigestTransfer(vbed::kHost, servers->tcp_digest, 4 << 20, &why)) << kind << ": " << why;
      EXPECT_EQ(UdpExchange(vbed::kHost, servers->udp_echo, {'u', 'd', 'p'}), "udp") << kind;
    }
    ASSERT_FALSE(manager->Disconnect(base::Context::Background()));
  });
  EXPECT_EQ(bed->InNs('c', "ip -4 route show table all").output, routes_before);
}

TEST_F(TunnelTest, WrongUserIdWrongServerNameAndRealityEndInError) {
  auto routes_before = bed->InNs('c', "ip -4 route show table all").output;
  struct Case {
    std::string envelope, error, log;
  } cases[] = {
      {Envelope("tcp"), "unknown user id?", "[mihomo] error start failed: proxy \"v2\": vless: the server closed"},
      {Envelope("tls", R"(,"servername":"other.test")"), "certificate: hostname mismatch", "[mihomo] error start failed: "},
      {Envelope("tcp", R"(,"reality-opts":{"public-key":"k"})"), R"(proxies[0] "v2": unsupported key "reality-opts")",
       "[mihomo] error configuration refused: "},
  };
  // A wrong user id: the same configuration with another id.
  size_t at = cases[0].envelope.find(vbed::kUUID);
  cases[0].envelope.replace(at, 8, "00000000");
  for (const auto& c : cases) {
    InClient([&] {
      auto manager = vless::NewManager(Product());
      base::Error err = manager->Connect(base::Context::Background(), c.envelope);
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
      EXPECT_EQ(err.message().rfind("mihomo hub.Parse: ", 0), 0u) << err.message();
      EXPECT_EQ(*manager->GetStatus(base::Context::Background()), tunnel::Status::kError);
    });
    EXPECT_NE(sink->Text().find(c.log), std::string::npos) << sink->Text();
    EXPECT_NE(sink->Text().find("[vless] start attempt 2/2 failed: "), std::string::npos);
  }
  EXPECT_EQ(bed->InNs('c', "ip -4 route show table all").output, routes_before);
}

}  // namespace

namespace {

// A core killed while connected leaves its exclusion route and resolver file behind; the next
// start replays the journal, and its Disconnect leaves the machine as it was before the first.
TEST_F(TunnelTest, JournalRestoresAfterACrash) {
  auto routes_before = bed->InNs('c', "ip -4 route show table all").output;
  auto routes6_before = bed->InNs('c', "ip -6 route show table all").output;
  std::string resolv_before = ReadText(bed->dir() + "/resolv.conf");
  std::string envelope_file = bed->dir() + "/crash-envelope.json";
  std::ofstream(envelope_file) << Envelope("tcp");
  std::string out = bed->dir() + "/crash.log";
  std::string cmd = "ip netns exec " + bed->client_ns() + " " + VLESS_CORE_DRIVER + " " + envelope_file + " >" + out + " 2>&1 & echo $!";
  int pid = std::atoi(vbed::Run(cmd).output.c_str());
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && ReadText(out).find("connected") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_NE(ReadText(out).find("connected"), std::string::npos) << ReadText(out);
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 50 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_NE(ReadText(bed->dir() + "/resolv.conf"), resolv_before);
  EXPECT_NE(bed->InNs('c', "ip -4 route show table all").output, routes_before);  // the exclusion route stayed

  InClient([&] {
    auto manager = vless::NewManager(Product());
    base::Error err = manager->Connect(base::Context::Background(), Envelope("tcp"));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(HttpGet(vbed::kHost, servers->http), std::string(vbed::Servers::kHttpBody) + vbed::kHost + "\n");
    ASSERT_FALSE(manager->Disconnect(base::Context::Background()));
  });
  EXPECT_EQ(bed->InNs('c', "ip -4 route show table all").output, routes_before);
  EXPECT_EQ(bed->InNs('c', "ip -6 route show table all").output, routes6_before);
  EXPECT_EQ(ReadText(bed->dir() + "/resolv.conf"), resolv_before);
}

}  // namespace

namespace {

// A kernel without IPv6 (no /proc/sys/net/ipv6, as with ipv6.disable=1; here a core whose mount
// namespace hides it): the adapter carries IPv4 only, says so, and adds no IPv6 route.
TEST_F(TunnelTest, WithoutIpv6InTheKernelOnlyIpv4IsRouted) {
  auto routes4_before = bed->InNs('c', "ip -4 route show table all").output;
  auto routes6_before = bed->InNs('c', "ip -6 route show table all").output;
  std::string envelope_file = bed->dir() + "/no-ipv6-envelope.json";
  std::ofstream(envelope_file) << Envelope("tcp");
  std::string out = bed->dir() + "/no-ipv6.log";
  std::string cmd = "ip netns exec " + bed->client_ns() + " unshare -m sh -c 'mount -t tmpfs none /proc/sys/net && exec " +
                    VLESS_CORE_DRIVER + " " + envelope_file + "' >" + out + " 2>&1 & echo $!";
  int pid = std::atoi(vbed::Run(cmd).output.c_str());
  ASSERT_GT(pid, 0);
  for (int i = 0; i < 100 && ReadText(out).find("connected") == std::string::npos; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_NE(ReadText(out).find("connected"), std::string::npos) << ReadText(out);
  EXPECT_NE(ReadText(out).find("this kernel has no IPv6: the adapter carries IPv4 only"), std::string::npos) << ReadText(out);
  // (This kernel does have IPv6, so it gives the adapter a link-local address of its own; routes into
  // the adapter are what the core would have added.)
  std::string routes6 = bed->InNs('c', "ip -6 route show table main").output;
  EXPECT_EQ(routes6.find("::/1 dev"), std::string::npos) << routes6;
  EXPECT_EQ(routes6.find("8000::/1"), std::string::npos) << routes6;
  InClient([&] { EXPECT_EQ(HttpGet(vbed::kHost, servers->http), std::string(vbed::Servers::kHttpBody) + vbed::kHost + "\n"); });
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
  ::waitpid(pid, nullptr, WNOHANG);
  EXPECT_EQ(bed->InNs('c', "ip -4 route show table all").output, routes4_before);
  EXPECT_EQ(bed->InNs('c', "ip -6 route show table all").output, routes6_before);
}

}  // namespace

namespace {

// IPv6 leaving by another interface than IPv4 (a second link carries the IPv6 default route): the
// core's IPv6 sockets are bound to that link, so an IPv6 destination sent DIRECT still goes out.
TEST_F(TunnelTest, Ipv6DirectLeavesByTheIpv6DefaultRoutesInterface) {
  std::string c = bed->client_ns(), srv = bed->server_ns(), link = "x6" + std::to_string(::getpid() % 100000);
  auto sh = [](const std::string& cmd) { return vbed::Run(cmd).code; };
  ASSERT_EQ(sh("ip link add " + link + "c netns " + c + " type veth peer name " + link + "s netns " + srv), 0);
  for (auto [ns, dev, addr] : {std::tuple{c, link + "c", "fd21:0:0:230::1/64"}, std::tuple{srv, link + "s", "fd21:0:0:230::2/64"}}) {
    sh("ip -n " + ns + " link set " + dev + " addrgenmode none");
    sh("ip -n " + ns + " addr add " + addr + " dev " + dev + " nodad");
    sh("ip -n " + ns + " link set " + dev + " up");
  }
  ASSERT_EQ(sh("ip -n " + c + " -6 route replace default via fd21:0:0:230::2 dev " + link + "c"), 0);
  auto routes6_before = bed->InNs('c', "ip -6 route show table all").output;

  std::string direct = Envelope("tcp6");
  std::string match = R"("rules":["MATCH,PROXY"])";
  direct.replace(direct.find(match), match.size(), R"("rules":["IP-CIDR6,fd21:0:0:220::/64,DIRECT","MATCH,PROXY"])");
  InClient([&] {
    auto manager = vless::NewManager(Product());
    base::Error err = manager->Connect(base::Context::Background(), direct);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(HttpGet(vbed::kHost6, servers6->http), std::string(vbed::Servers::kHttpBody) + "fd21:0:0:230::1\n") << sink->Text();
    ASSERT_FALSE(manager->Disconnect(base::Context::Background()));
  });
  EXPECT_EQ(bed->InNs('c', "ip -6 route show table all").output, routes6_before);
  sh("ip -n " + c + " link del " + link + "c");
  EXPECT_EQ(sh("ip -n " + c + " -6 route add default via fd21:0:0:210::2"), 0);
}

}  // namespace
