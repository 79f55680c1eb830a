// The interface watcher on a real TUN interface in a client namespace whose "physical" link is a
// veth to a gateway namespace, with its own default routes and a resolv.conf of its own.
#include "tunnelservice/interface_watcher.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "device/linux_tun.h"
#include "netns/netns_util.h"
#include "platform/files.h"
#include "tunnelservice/default_route_monitor.h"
#include "hoststate/journal.h"

namespace tunnelservice {
namespace {
namespace nl = platform::netlink;
using namespace std::chrono_literals;

// Records what the watcher asks of the device's sockets; the device itself is not needed to see
// which interface the sockets would be bound to.
class RecordingBinderTestDouble : public device::SocketBinder {
 public:
  // One recorded binding call; `at` lets tests measure when the watcher rebound relative to route
  // changes.
  struct Bind {
    int family;
    uint32_t ifindex;
    bool blackhole;
    std::chrono::steady_clock::time_point at;
  };
  // Calls are recorded as family 4 or 6 and always succeed, so the watcher never sees a binding
  // failure from this double.
  base::Result<void> BindSocketToInterface4(uint32_t ifindex, bool blackhole) override { return Add(4, ifindex, blackhole); }
  base::Result<void> BindSocketToInterface6(uint32_t ifindex, bool blackhole) override { return Add(6, ifindex, blackhole); }

  // The latest binding of the family once it equals (ifindex, blackhole), within `limit`.
  bool WaitFor(int family, uint32_t ifindex, bool blackhole, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    // The predicate is re-checked on each notification, and only the newest binding of the family
    // counts. An older match followed by a different binding does not satisfy it, and no binding
    // of that family at all gives false until `limit` runs out.
    return cv_.wait_for(lock, limit, [&] {
      for (auto it = binds_.rbegin(); it != binds_.rend(); ++it)
        if (it->family == family) return it->ifindex == ifindex && it->blackhole == blackhole;
      return false;
    });
  }
  // Returns a copy taken under the lock, so the caller can inspect it while the watcher's thread
  // keeps adding.
  std::vector<Bind> Binds() {
    std::lock_guard lock(mu_);
    return binds_;
  }

 private:
  base::Result<void> Add(int family, uint32_t ifindex, bool blackhole) {
    std::lock_guard lock(mu_);
    binds_.push_back({family, ifindex, blackhole, std::chrono::steady_clock::now()});
    // Wakes every WaitFor caller so each re-checks against the new binding.
    cv_.notify_all();
    return base::Ok();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bind> binds_;
};

// Dereferences the parse result without checking, so it is only for the literal prefixes the tests
// write.
base::IpPrefix Cidr(const std::string& text) { return *base::IpPrefix::Parse(text); }

// Defaults give an IP-literal endpoint and DNS servers of both families. mtu 0 leaves the config's
// MTU unset, for which the table test expects 1420.
struct ConfInput {
  std::vector<std::string> addresses;
  std::vector<std::string> allowed;
  std::string endpoint = "198.51.100.7";
  std::vector<std::string> dns = {"10.9.0.1", "fd09::1"};
  bool table_off = false;
  uint16_t mtu = 0;
};

conf::Config MakeConfig(const ConfInput& s) {
  conf::Config c;
  // The peers differ only in the first key byte, enough to make them two distinct peers.
  c.Name = "brenvo-watcher-test";
  for (const auto& a : s.addresses) c.Interface.Addresses.push_back(Cidr(a));
  for (const auto& d : s.dns) c.Interface.DNS.push_back(*base::IpAddr::Parse(d));
  c.Interface.DNSSearch = {"corp.test"};
  c.Interface.TableOff = s.table_off;
  c.Interface.MTU = s.mtu;
  conf::Peer p;
  p.PublicKey[0] = 1;
  for (const auto& a : s.allowed) p.AllowedIPs.push_back(Cidr(a));
  p.Endpoint = {s.endpoint, 51820};
  c.Peers.push_back(p);
  // A second peer repeating an allowed IP: one route.
  conf::Peer q;
  q.PublicKey[0] = 2;
  // The second peer repeats the first allowed prefix, so the watcher must install the route once,
  // not fail on a duplicate.
  if (!s.allowed.empty()) q.AllowedIPs.push_back(Cidr(s.allowed.front()));
  c.Peers.push_back(q);
  return c;
}

// A comment, a nameserver, a search list and options. The tests expect the options line kept, the
// nameserver and search replaced while connected, and the file restored byte for byte afterwards.
constexpr const char* kResolvConf = "# the bed's resolver\nnameserver 10.77.0.1\nsearch bed.test\noptions edns0 trust-ad\n";

// Client namespace "<tag>c" with veth "<tag>p" (10.77.0.2/24, fd77::2/64) to gateway namespace
// "<tag>g" (.1 / ::1), default routes via the gateway at metric 100, and files under /tmp/<tag>.
class WatcherBed : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = netns::SkipReason();
    if (!why.empty()) GTEST_SKIP() << why;
    static int counter = 0;
    // Unique per process and per test. For example, pid 123456 in the second test gives
    // "bw23456x1", so the client namespace is "bw23456x1c" and the tunnel "bw23456x1t", all well
    // inside the interface-name limit.
    tag_ = "bw" + std::to_string(getpid() % 100000) + "x" + std::to_string(counter++);
    dir_ = "/tmp/" + tag_;
    std::string c = ns(), g = tag_ + "g", p = tag_ + "p";
    // set -e stops at the first failing step. DAD is switched off and addresses are added nodad so
    // the IPv6 addresses are usable at once instead of tentative.
    std::string script =
        "set -e; ip netns add " + c + "; ip netns add " + g +
        "; ip netns exec " + c + " sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0" +
        "; ip -n " + c + " link set lo up; ip -n " + c + " link add " + p + " type veth peer name " + tag_ + "q" +
        "; ip -n " + c + " link set " + tag_ + "q netns " + g +
        "; ip -n " + c + " addr add 10.77.0.2/24 dev " + p + "; ip -n " + c + " addr add fd77::2/64 dev " + p + " nodad" +
        "; ip -n " + g + " addr add 10.77.0.1/24 dev " + tag_ + "q; ip -n " + g + " addr add fd77::1/64 dev " + tag_ + "q nodad" +
        "; ip -n " + g + " link set " + tag_ + "q up; ip -n " + c + " link set " + p + " up" +
        "; ip -n " + c + " route add default via 10.77.0.1 dev " + p + " metric 100" +
        "; ip -n " + c + " -6 route add default via fd77::1 dev " + p + " metric 100" +
        "; mkdir -p " + dir_;
    auto r = netns::Run(script);
    ASSERT_EQ(r.code, 0) << r.output;
    // WriteFileAtomic returns an error value that is falsy on success.
    ASSERT_FALSE(platform::WriteFileAtomic(resolv(), kResolvConf, 0644));
    // Points the watcher's resolv.conf and journal at this test's directory; the overwrite flag
    // replaces any value left by an earlier test.
    setenv("BRENVO_RESOLV_CONF", resolv().c_str(), 1);
    setenv("BRENVO_TUNNEL_JOURNAL", journal_path().c_str(), 1);
    // Set only once the bed is complete, and each test returns at once when it is false.
    ready_ = true;
  }
  void TearDown() override {
    // An empty tag means the test skipped before naming anything, so there is nothing to delete.
    if (tag_.empty()) return;
    netns::Run("ip netns del " + ns() + "; ip netns del " + tag_ + "g; rm -rf " + dir_);
    unsetenv("BRENVO_RESOLV_CONF");
    unsetenv("BRENVO_TUNNEL_JOURNAL");
  }

  std::string ns() const { return tag_ + "c"; }
  std::string phys() const { return tag_ + "p"; }
  std::string tun_name() const { return tag_ + "t"; }
  std::string resolv() const { return dir_ + "/resolv.conf"; }
  std::string journal_path() const { return dir_ + "/state/tunnel.journal"; }

  // Addresses, links and routes of every table, as `ip -j` prints them.
  std::string Dump() {
    auto r = netns::Run("ip -n " + ns() + " -j addr; ip -n " + ns() + " -j -4 route show table all; ip -n " + ns() +
                        " -j -6 route show table all");
    return r.output;
  }
  std::string Routes(int family, const std::string& filter = "") {
    return netns::Run("ip -n " + ns() + (family == 4 ? " -4" : " -6") + " route show " + filter).output;
  }
  // Returns 0 when the link is missing, since FindLink gives an empty optional inside an ok result
  // for an unknown name.
  uint32_t Index(const std::string& ifname) {
    uint32_t idx = 0;
    InNs([&] {
      auto l = nl::FindLink(ifname);
      if (l.ok() && *l) idx = (*l)->index;
    });
    return idx;
  }
  // Commands adding a veth pair NAME / NAME+"v" inside the client namespace, both up when asked.
  std::string VethPair(const std::string& name, bool up) {
    std::string cmd = "ip -n " + ns() + " link add " + name + " type veth peer name " + name + "v; ";
    if (up) cmd += "ip -n " + ns() + " link set " + name + " up; ip -n " + ns() + " link set " + name + "v up; ";
    return cmd;
  }
  // Runs fn on a thread inside the client namespace (threads it starts stay there too).
  void InNs(const std::function<void()>& fn) {
    // The ASSERT below ends only this helper, not the calling test, so a namespace failure shows
    // up as a failure while the test body carries on.
    std::string err = netns::InNamespace(ns(), fn);
    ASSERT_EQ(err, "");
  }

  std::string tag_, dir_;
  bool ready_ = false;
};

// Creates the TUN interface, the watcher and configures it; Destroy and the TUN's close happen
// when the scope ends, all on the calling thread (inside the namespace).
struct Tunnel {
  // Members are destroyed in reverse order, so the watcher goes before the TUN device is closed.
  std::unique_ptr<device::LinuxTun> tun;
  std::unique_ptr<InterfaceWatcher> watcher;
  Adapter adapter;

  Tunnel(const std::string& name, hoststate::Journal* journal) {
    auto t = device::LinuxTun::Create(name, 1500);
    EXPECT_TRUE(t.ok()) << t.error().message();
    // On any failure the later members stay empty, which is why callers ASSERT on watcher before
    // using it.
    if (!t.ok()) return;
    tun = std::move(*t);
    // The watcher is created after the TUN exists but before anything is configured; the adapter
    // is then looked up by name to get its index.
    auto w = WatchInterface(journal);
    EXPECT_TRUE(w.ok()) << w.error().message();
    if (w.ok()) watcher = std::move(*w);
    auto link = nl::FindLink(name);
    EXPECT_TRUE(link.ok() && *link);
    if (link.ok() && *link) adapter = Adapter{(*link)->index, name};
  }
};

struct TableCase {
  const char* name;
  ConfInput input;
  bool routes4, routes6;    // tunnel routes of the family expected
  bool exclusion;           // endpoint exclusion route expected
  bool addresses6;          // IPv6 addresses on the tunnel expected
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class WatcherTable : public WatcherBed, public ::testing::WithParamInterface<TableCase> {};

TEST_P(WatcherTable, ConfiguresThenDestroyRestoresExactly) {
  if (!ready_) return;
  const TableCase& tc = GetParam();
  std::string before = Dump();
  // The physical index is what sockets must be bound to while a physical default route exists.
  uint32_t phys_index = Index(phys());
  ASSERT_NE(phys_index, 0u);
  conf::Config config = MakeConfig(tc.input);
  RecordingBinderTestDouble binder;
  hoststate::Journal journal;

  InNs([&] {
    Tunnel t(tun_name(), &journal);
    ASSERT_TRUE(t.watcher);
    t.watcher->Configure(&binder, config, t.adapter);
    EXPECT_FALSE(t.watcher->PollError().has_value());
    // Sockets must be bound to the physical interface, not blackholed, within 2 s of Configure.
    EXPECT_TRUE(binder.WaitFor(4, phys_index, false, 2s));

    auto link = nl::GetLink(t.adapter.ifindex);
    ASSERT_TRUE(link.ok());
    EXPECT_TRUE(link->oper_up);
    // The MTU comes from the config, or 1420 when the config leaves it at 0.
    EXPECT_EQ(link->mtu, tc.input.mtu ? tc.input.mtu : 1420u);

    auto addrs = nl::ListAddresses(AF_UNSPEC, t.adapter.ifindex);
    ASSERT_TRUE(addrs.ok());
    std::vector<std::string> got;
    for (const auto& a : *addrs)
      if (!(a.prefix.addr.Is6() && a.prefix.addr.bytes[0] == 0xfe)) got.push_back(a.prefix.String());
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = {"10.9.0.2/32"};
    if (tc.addresses6) want.push_back("fd09::2/128");
    EXPECT_EQ(got, want);

    std::string r4 = Routes(4, "dev " + tun_name()), r6 = Routes(6, "dev " + tun_name());
    EXPECT_EQ(r4.find("default") != std::string::npos, tc.routes4) << r4;
    EXPECT_EQ(r4.find("10.200.0.0/16") != std::string::npos, tc.routes4) << r4;
    EXPECT_EQ(r6.find("default") != std::string::npos, tc.routes6) << r6;
    std::string excl = Routes(4, "198.51.100.7");
    EXPECT_EQ(excl.find("via 10.77.0.1 dev " + phys()) != std::string::npos, tc.exclusion) << excl;

    auto resolv_now = platform::ReadFile(resolv());
    ASSERT_TRUE(resolv_now.ok());
    EXPECT_NE(resolv_now->find("nameserver 10.9.0.1\n"), std::string::npos) << *resolv_now;
    EXPECT_EQ(resolv_now->find("nameserver fd09::1\n") != std::string::npos, tc.addresses6) << *resolv_now;
    EXPECT_NE(resolv_now->find("search corp.test\n"), std::string::npos);
    EXPECT_NE(resolv_now->find("options edns0 trust-ad\n"), std::string::npos);
    // The bed's own nameserver must be gone while the tunnel is up.
    EXPECT_EQ(resolv_now->find("10.77.0.1"), std::string::npos);

    t.watcher->Destroy();
    EXPECT_FALSE(t.watcher->PollError().has_value());
  });
  // The watcher and the TUN interface are gone: the namespace is as before, byte for byte.
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(platform::ReadFile(resolv()).value_or(""), kResolvConf);
  // A clean Destroy leaves no journal, since nothing remains to replay.
  EXPECT_FALSE(platform::ReadFile(journal_path()).ok()) << "journal left behind";
}

// TableOff keeps the addresses but adds no routes and no exclusion. A hostname endpoint gets
// routes but no exclusion route. Ipv4Only drops the IPv6 routes and the IPv6 nameserver even
// though ::/0 and fd09::1 are configured, and applies MTU 1380.
INSTANTIATE_TEST_SUITE_P(
    Configs, WatcherTable,
    ::testing::Values(
        TableCase{"AllTraffic",
                  {{"10.9.0.2/32", "fd09::2/128"}, {"0.0.0.0/0", "::/0", "10.200.7.7/16"}},
                  true, true, true, true},
        TableCase{"TableOff",
                  {{"10.9.0.2/32", "fd09::2/128"}, {"0.0.0.0/0", "::/0", "10.200.0.0/16"}, "198.51.100.7", {"10.9.0.1", "fd09::1"}, true},
                  false, false, false, true},
        TableCase{"HostNameEndpoint",
                  {{"10.9.0.2/32", "fd09::2/128"}, {"0.0.0.0/0", "::/0", "10.200.0.0/16"}, "vpn.example.test"},
                  true, true, false, true},
        TableCase{"Ipv4Only",
                  {{"10.9.0.2/32"}, {"0.0.0.0/0", "::/0", "10.200.0.0/16"}, "198.51.100.7", {"10.9.0.1", "fd09::1"}, false, 1380},
                  true, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WatcherBed, OtherDefaultRoutesBelow100AreLoweredAndStaySo) {
  if (!ready_) return;
  std::string d = tag_ + "d", e = tag_ + "e";
  // The physical default route at metric 0, equal to the tunnel's own.
  auto r = netns::Run("set -e; " + VethPair(d, true) + VethPair(e, true) + "ip -n " + ns() + " route add default dev " + d +
                      " metric 25; ip -n " + ns() + " route add default dev " + e + " metric 200; ip -n " + ns() +
                      " route del default via 10.77.0.1; ip -n " + ns() + " route add default via 10.77.0.1 dev " + phys());
  ASSERT_EQ(r.code, 0) << r.output;
  RecordingBinderTestDouble binder;
  InNs([&] {
    Tunnel t(tun_name(), nullptr);
    ASSERT_TRUE(t.watcher);
    t.watcher->Configure(&binder, MakeConfig({{"10.9.0.2/32"}, {"0.0.0.0/0"}}), t.adapter);
    EXPECT_FALSE(t.watcher->PollError().has_value());
    std::string during = Routes(4, "default");
    // The output must start with the tunnel's default route, which means it ranks first among the
    // default routes.
    EXPECT_EQ(during.rfind("default dev " + tun_name() + " scope link", 0), 0u) << during;
  });
  std::string routes = Routes(4, "default");
  // After the tunnel is gone, the routes below 100 (25 and the physical 0) stay at 100, while the
  // route at 200 keeps its metric.
  EXPECT_NE(routes.find("dev " + d + " scope link metric 100"), std::string::npos) << routes;
  EXPECT_NE(routes.find("dev " + e + " scope link metric 200"), std::string::npos) << routes;
  EXPECT_NE(routes.find("via 10.77.0.1 dev " + phys() + " metric 100"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("metric 25"), std::string::npos) << routes;
}

TEST_F(WatcherBed, SocketsFollowThePhysicalDefaultRouteAndAreBlackholedWithoutOne) {
  if (!ready_) return;
  uint32_t phys_index = Index(phys());
  RecordingBinderTestDouble binder;
  InNs([&] {
    Tunnel t(tun_name(), nullptr);
    ASSERT_TRUE(t.watcher);
    t.watcher->Configure(&binder, MakeConfig({{"10.9.0.2/32", "fd09::2/128"}, {"0.0.0.0/0", "::/0"}}), t.adapter);
    ASSERT_TRUE(binder.WaitFor(4, phys_index, false, 2s));
    ASSERT_TRUE(binder.WaitFor(6, phys_index, false, 2s));

    // The physical default route goes: blackholed, since the tunnel owns the default route.
    ASSERT_EQ(netns::Run("ip -n " + ns() + " route del default via 10.77.0.1").code, 0);
    // With the physical default route gone, IPv4 sockets must switch to index 0, blackholed,
    // within 3 s.
    EXPECT_TRUE(binder.WaitFor(4, 0, true, 3s));
    // IPv6's newest binding must still be the physical one; the short wait only reads the current
    // state.
    EXPECT_TRUE(binder.WaitFor(6, phys_index, false, 10ms)) << "IPv6 rebound though its route stayed";

    // A burst of default-route changes (blackhole routes: chosen by nobody) 50 ms apart: one
    // rebinding, 150 ms after the last change.
    size_t binds_before = binder.Binds().size();
    auto last_change = std::chrono::steady_clock::now();
    // Even steps add and odd steps delete the blackhole default. Step 9 instead restores the
    // physical default, leaving the blackhole added at step 8 in place.
    for (int i = 0; i < 10; i++) {
      std::string op = i % 2 ? "del" : "add";
      if (i == 9) op = "route add default via 10.77.0.1 dev " + phys() + " metric 100";
      else op = "route " + op + " blackhole default metric 700";
      last_change = std::chrono::steady_clock::now();
      ASSERT_EQ(netns::Run("ip -n " + ns() + " " + op).code, 0);
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(binder.WaitFor(4, phys_index, false, 3s));
    // Waits longer than the debounce, so any extra rebinding would be recorded before counting.
    std::this_thread::sleep_for(400ms);
    auto binds = binder.Binds();
    ASSERT_EQ(binds.size(), binds_before + 1);
    // The single rebinding must come at least kDebounce after the last change.
    EXPECT_GE(binds.back().at - last_change, DefaultRouteMonitor::kDebounce);
    (void)netns::Run("ip -n " + ns() + " route del blackhole default metric 700");
  });
}

TEST_F(WatcherBed, ABurstLongerThanTwoSecondsRebindsBeforeItEnds) {
  if (!ready_) return;
  uint32_t phys_index = Index(phys());
  RecordingBinderTestDouble binder;
  InNs([&] {
    Tunnel t(tun_name(), nullptr);
    ASSERT_TRUE(t.watcher);
    t.watcher->Configure(&binder, MakeConfig({{"10.9.0.2/32"}, {"0.0.0.0/0"}}), t.adapter);
    ASSERT_TRUE(binder.WaitFor(4, phys_index, false, 2s));
    std::this_thread::sleep_for(300ms);  // the burst of the tunnel's own routes is over
    // Changes 20 ms apart for 3 s, the first one removing the physical default route: without the
    // cap the rebinding would wait for the quiet after the last one. (How long into the burst it
    // comes is not asserted: on a loaded machine a late notification thread opens a 150 ms gap.)
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(netns::Run("ip -n " + ns() + " route del default via 10.77.0.1").code, 0);
    nl::Route hole;
    hole.dst = *base::IpPrefix::Parse("0.0.0.0/0");
    hole.blackhole = true;
    hole.metric = 700;
    // Toggles the blackhole default about every 20 ms through netlink for 3 s, so the changes
    // never fall quiet for a full debounce interval.
    for (int i = 0; std::chrono::steady_clock::now() - start < 3s; i++) {
      std::this_thread::sleep_for(20ms);
      auto r = i % 2 ? nl::DeleteRoute(hole) : nl::AddRoute(hole);
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    auto end = std::chrono::steady_clock::now();
    ASSERT_TRUE(binder.WaitFor(4, 0, true, 1s));
    auto binds = binder.Binds();
    // The newest binding must come before the burst ended, which shows that a cap cut the wait
    // short.
    EXPECT_LT(binds.back().at, end) << "the rebinding waited for the burst to end";
    (void)nl::DeleteRoute(hole);
  });
}

TEST_F(WatcherBed, TunnelLinkDownAndUpIsConfiguredAgain) {
  if (!ready_) return;
  RecordingBinderTestDouble binder;
  InNs([&] {
    Tunnel t(tun_name(), nullptr);
    ASSERT_TRUE(t.watcher);
    t.watcher->Configure(&binder, MakeConfig({{"10.9.0.2/32"}, {"0.0.0.0/0", "10.200.0.0/16"}}), t.adapter);
    ASSERT_NE(Routes(4, "10.200.0.0/16").find("dev " + tun_name()), std::string::npos);
    ASSERT_NE(Routes(4, "198.51.100.7").find("via 10.77.0.1"), std::string::npos);
    ASSERT_EQ(netns::Run("ip -n " + ns() + " link set " + tun_name() + " down").code, 0);
    // Taking the link down makes the kernel drop the routes through it.
    EXPECT_EQ(Routes(4, "10.200.0.0/16"), "");
    ASSERT_EQ(netns::Run("ip -n " + ns() + " link set " + tun_name() + " up").code, 0);
    std::string routes;
    // Polls up to 40 times at 50 ms, 2 s in all, for the watcher to reinstall the route after the
    // link comes back up.
    for (int i = 0; i < 40 && routes.empty(); i++) {
      std::this_thread::sleep_for(50ms);
      routes = Routes(4, "10.200.0.0/16");
    }
    EXPECT_NE(routes.find("dev " + tun_name()), std::string::npos) << routes;
    EXPECT_FALSE(t.watcher->PollError().has_value());
    t.watcher->Destroy();
    // Destroy must also remove the route that lives on the physical link, not only the tunnel's
    // own routes.
    EXPECT_EQ(Routes(4, "198.51.100.7"), "") << "the exclusion route outlived Destroy";
  });
}

TEST_F(WatcherBed, Ipv6OffByDefaultIsTurnedOnForTheTunnelOnly) {
  if (!ready_) return;
  // With the default at 1, new interfaces such as the TUN start with IPv6 off, so the IPv6 default
  // route can only appear if the watcher enables IPv6 on the tunnel.
  ASSERT_EQ(netns::Run("ip netns exec " + ns() + " sysctl -qw net.ipv6.conf.default.disable_ipv6=1").code, 0);
  RecordingBinderTestDouble binder;
  InNs([&] {
    Tunnel t(tun_name(), nullptr);
    ASSERT_TRUE(t.watcher);
    t.watcher->Configure(&binder, MakeConfig({{"10.9.0.2/32", "fd09::2/128"}, {"0.0.0.0/0", "::/0"}}), t.adapter);
    EXPECT_FALSE(t.watcher->PollError().has_value());
    EXPECT_NE(Routes(6, "dev " + tun_name()).find("default"), std::string::npos);
  });
  // The namespace default must still be 1 afterwards, showing the change stayed on the tunnel.
  EXPECT_EQ(netns::Run("ip netns exec " + ns() + " sysctl -n net.ipv6.conf.default.disable_ipv6").output, "1\n");
}

TEST_F(WatcherBed, ErrorsAreQueuedTwoAtMostAndSignalledOnTheEventFd) {
  if (!ready_) return;
  RecordingBinderTestDouble binder;
  InNs([&] {
    auto w = WatchInterface(nullptr);
    ASSERT_TRUE(w.ok());
    InterfaceWatcher& watcher = **w;
    pollfd p{watcher.ErrorEventFd(), POLLIN, 0};
    // The event fd is not readable before any error is queued.
    EXPECT_EQ(poll(&p, 1, 0), 0);
    // No such interface: both families fail to configure.
    watcher.Configure(&binder, MakeConfig({{"10.9.0.2/32", "fd09::2/128"}, {"0.0.0.0/0", "::/0"}}), Adapter{999999, "gone"});
    EXPECT_EQ(poll(&p, 1, 0), 1);
    // Two errors come out, one per family, then none. The event fd stops being readable once both
    // are taken, and WaitError sees nothing new within 20 ms.
    auto e1 = watcher.PollError(), e2 = watcher.PollError();
    ASSERT_TRUE(e1 && e2);
    EXPECT_EQ(e1->code, kErrorSetNetConfig);
    EXPECT_EQ(e2->code, kErrorSetNetConfig);
    EXPECT_FALSE(watcher.PollError().has_value());
    EXPECT_EQ(poll(&p, 1, 0), 0);
    EXPECT_FALSE(watcher.WaitError(20ms).has_value());
  });
}

TEST_F(WatcherBed, StaleAddressesOnDownInterfacesAreCleanedUp) {
  if (!ready_) return;
  std::string down = tag_ + "d", up = tag_ + "u";
  auto r = netns::Run("set -e; " + VethPair(down, false) + VethPair(up, true) + "ip -n " + ns() +
                      " addr add 10.9.0.2/32 dev " + down + "; ip -n " + ns() + " addr add 10.9.0.3/32 dev " + down +
                      "; ip -n " + ns() + " addr add 10.9.0.2/32 dev " + up);
  ASSERT_EQ(r.code, 0) << r.output;
  InNs([&] { CleanupAddressesOnDisconnectedInterfaces(AF_INET, {*base::IpPrefix::Parse("10.9.0.2/32")}); });
  std::string addrs = netns::Run("ip -n " + ns() + " -4 -o addr").output;
  EXPECT_EQ(addrs.find(down + "    inet 10.9.0.2/32"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find(down + "    inet 10.9.0.3/32"), std::string::npos) << addrs;
  EXPECT_NE(addrs.find(up + "    inet 10.9.0.2/32"), std::string::npos) << addrs;
}

TEST_F(WatcherBed, JournalReplayAfterSigkillRestoresTheNamespace) {
  if (!ready_) return;
  std::string before = Dump();
  int ready_pipe[2];
  // The child writes one byte here once configured, so the parent waits for a known state before
  // killing it.
  ASSERT_EQ(pipe(ready_pipe), 0);
  pid_t child = -1;
  InNs([&] {
    // Forked from the thread inside the namespace, so the child and its TUN live in the client
    // namespace.
    child = fork();
    if (child == 0) {
      // The crashing tunnel: journals the interface, configures everything, then waits for SIGKILL.
      close(ready_pipe[0]);
      hoststate::Journal journal;
      hoststate::JournalEntry link;
      link.kind = hoststate::JournalEntry::Kind::kLink;
      link.ifname = tun_name();
      // The link is journaled before the TUN exists, so a replay can remove it. Each distinct exit
      // code only marks where the child gave up, since the parent reads nothing but the byte.
      if (!journal.Record({link}).ok()) _exit(2);
      Tunnel t(tun_name(), &journal);
      if (!t.watcher) _exit(3);
      RecordingBinderTestDouble binder;
      t.watcher->Configure(&binder, MakeConfig({{"10.9.0.2/32", "fd09::2/128"}, {"0.0.0.0/0", "::/0"}}), t.adapter);
      // 'k' means configured without a queued error, 'e' means an error was queued.
      char ok = t.watcher->PollError() ? 'e' : 'k';
      (void)!write(ready_pipe[1], &ok, 1);
      for (;;) pause();
    }
  });
  ASSERT_GT(child, 0);
  // Kills and reaps the child if an assertion returns early, so no paused process survives the
  // test.
  struct KillOnExit {
    pid_t pid;
    ~KillOnExit() {
      if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
    }
  } guard{child};
  // Closing the parent's copy of the write end makes the read return 0 if the child dies before
  // writing, so the ASSERT fails instead of hanging.
  close(ready_pipe[1]);
  char got = 0;
  ASSERT_EQ(read(ready_pipe[0], &got, 1), 1);
  close(ready_pipe[0]);
  EXPECT_EQ(got, 'k');
  EXPECT_NE(Routes(4, "198.51.100.7").find("via 10.77.0.1"), std::string::npos);
  EXPECT_NE(platform::ReadFile(resolv()).value_or(""), kResolvConf);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // Disarms the guard, because the child has already been reaped.
  guard.pid = -1;
  // The journal must still exist after SIGKILL, since nothing undid the configuration.
  ASSERT_TRUE(platform::ReadFile(journal_path()).ok());

  InNs([&] {
    hoststate::Journal journal;
    // A new Journal reads the state the killed process left and undoes it, inside the namespace
    // where that state lives.
    auto r = journal.Replay();
    EXPECT_TRUE(r.ok()) << r.error().message();
  });
  // Replay must restore addresses, links, routes and resolv.conf exactly and remove the journal.
  EXPECT_EQ(Dump(), before);
  EXPECT_EQ(platform::ReadFile(resolv()).value_or(""), kResolvConf);
  EXPECT_FALSE(platform::ReadFile(journal_path()).ok());
}

}  // namespace
}  // namespace tunnelservice
