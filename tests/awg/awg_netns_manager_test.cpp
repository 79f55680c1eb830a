// The AWG manager end to end in the namespace bed of awg_netns_bed.h.
#include "awg/awg_netns_bed.h"

namespace netns {
namespace {

using namespace awgbed;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FullTunnel : public AwgManagerNetns, public ::testing::WithParamInterface<bool> {};

TEST_P(FullTunnel, CarriesTrafficKeepsTheHandshakeOnTheVethAndRestoresEverything) {
  bool awg = GetParam();
  StartServer(awg);
  // StartServer's skip or fatal assertion only leaves StartServer itself, so the test has to check
  // and return here.
  if (HasFatalFailure() || IsSkipped()) return;
  // Taken before the driver starts, so anything the manager changes and fails to undo shows up in
  // the final comparison.
  std::string before = Snapshot();
  Driver& d = StartDriver();
  ASSERT_EQ(d.Call("connect " + Config({.awg = awg})), "ok");
  EXPECT_EQ(d.Call("status"), "connected");

  // Count 3 means one answer within the retry window, then two more pings.
  ASSERT_TRUE(Ping("10.202.0.1", 3)) << Routes("-4") << KernelTunLinks();
  EXPECT_TRUE(Ping("fd22::1")) << Routes("-6") << RingLog();
  EXPECT_NE(d.Call("ifindex"), "0");
  // Compares the sent and received digests, so corrupted data fails the test as well as lost data.
  auto t = TcpTransfer(bed_->ns('a'), bed_->ns('b'), "10.202.0.1", 5201, 30 * 1000 * 1000);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.sent_digest, t.received_digest);

  // The handshake leaves by the veth: the endpoint is pinned to the physical gateway and the
  // device's sockets are bound to the veth.
  EXPECT_NE(bed_->InNs('a', "ip route show 10.200.0.2/32").output.find("via 10.200.0.2 dev " + bed_->veth('a')), std::string::npos)
      << Routes("-4");
  // ss prints a device-bound socket's address with a %interface suffix, so a match means a UDP
  // socket is bound to the client veth.
  EXPECT_NE(bed_->InNs('a', "ss -uan").output.find("%" + bed_->veth('a')), std::string::npos) << bed_->InNs('a', "ss -uan").output;
  // DNS points at the tunnel's server; the interface has the full tunnel name as its alias.
  EXPECT_NE(bed_->InNs('a', "cat /etc/resolv.conf").output.find("10.201.0.53"), std::string::npos);
  EXPECT_NE(bed_->InNs('a', "ip -d link show type tun").output.find("alias " + product_ + "-tunnel"), std::string::npos);
  // The configuration copy exists while connected, in the user's own runtime folder, readable by
  // its owner only.
  std::string copy = dir_ + "/run/awg-velmora/" + product_ + "-tunnel.conf";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(dir_ + "/run/awg-velmora").permissions(), fs::perms::owner_all);

  // After disconnect, the index reads 0, the copy is gone, and the namespace must match the first
  // snapshot exactly.
  ASSERT_EQ(d.Call("disconnect"), "ok");
  EXPECT_EQ(d.Call("status"), "disconnected");
  EXPECT_EQ(d.Call("ifindex"), "0");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(Snapshot(), before);
}

// The naming lambda maps false to WireguardGoPlain and true to AwgdEveryParameterAndObfsPsk.
INSTANTIATE_TEST_SUITE_P(Servers, FullTunnel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AwgdEveryParameterAndObfsPsk" : "WireguardGoPlain"; });

TEST_F(AwgManagerNetns, APeerThatDiesStaysConnectedAnInterfaceThatGoesEndsTheTunnel) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  Driver& d = StartDriver();
  ASSERT_EQ(d.Call("connect " + Config({})), "ok");
  ASSERT_TRUE(Ping("10.202.0.1"));
  // Stops the server side's devices; the client gets no signal of this, so its status must stay
  // connected.
  bed_->Script("stop_devices " + bed_->name());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(d.Call("status"), "connected") << "WireGuard has no connection to lose";

  std::string links = KernelTunLinks();
  auto colon = links.find(": ");
  ASSERT_NE(colon, std::string::npos);
  // An ip -o line reads like "12: brenvoapp-x: <...>", and the name is the text between the first
  // ": " and the next colon, here "brenvoapp-x".
  std::string ifname = links.substr(colon + 2, links.find(':', colon + 2) - colon - 2);
  ASSERT_EQ(bed_->InNs('a', "ip link del " + ifname).code, 0);
  std::vector<std::string> seen;
  // Polls up to 1000 times, 5 ms apart, keeping each status that differs from the one before. This
  // records the path from connected to disconnected.
  for (int i = 0; i < 1000; ++i) {
    std::string s = d.Call("status");
    if (seen.empty() || seen.back() != s) seen.push_back(s);
    if (s == "disconnected") break;
    std::this_thread::sleep_for(5ms);
  }
  std::string sequence;
  for (const auto& st : seen) sequence += st + " ";
  RecordProperty("statuses_after_interface_loss", sequence);
  ASSERT_EQ(seen.back(), "disconnected") << sequence;
  // Index 0 may still be connected; any later entry returning to connected fails.
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_NE(seen[i], "connected") << "never back to connected";
  EXPECT_EQ(d.Call("ifindex"), "0");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AwgManagerNetns, LosingThePhysicalDefaultRouteBlackholesTheSocketsUntilItReturns) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  Driver& d = StartDriver();
  ASSERT_EQ(d.Call("connect " + Config({})), "ok");
  ASSERT_TRUE(Ping("10.202.0.1"));
  // Removes the client's only IPv4 default route, the one the handshake leaves by.
  ASSERT_EQ(bed_->InNs('a', "ip route del default via 10.200.0.2 metric 100").code, 0);
  std::this_thread::sleep_for(500ms);  // past the monitor's 150 ms debounce
  // The exclusion route still leads to the server, but the device's IPv4 socket drops everything.
  EXPECT_EQ(bed_->InNs('a', "ping -c 2 -i 0.2 -W 1 10.202.0.1").code, 1) << RingLog();
  EXPECT_NE(RingLog().find("Binding v4 socket to interface 0 (blackhole=true)"), std::string::npos) << RingLog();
  // Restoring the route must bring traffic back with no reconnect.
  ASSERT_EQ(bed_->InNs('a', "ip route add default via 10.200.0.2 metric 100").code, 0);
  EXPECT_TRUE(Ping("10.202.0.1")) << RingLog();
  EXPECT_EQ(d.Call("status"), "connected");
  ASSERT_EQ(d.Call("disconnect"), "ok");
}

TEST_F(AwgManagerNetns, ASecondConnectReplacesTheFirst) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  Driver& d = StartDriver();
  ASSERT_EQ(d.Call("connect " + Config({})), "ok");
  ASSERT_TRUE(Ping("10.202.0.1"));
  // Connects again while the first tunnel is still up.
  ASSERT_EQ(d.Call("connect " + Config({})), "ok");
  EXPECT_EQ(d.Call("status"), "connected");
  ASSERT_TRUE(Ping("10.202.0.1", 2));
  std::string links = KernelTunLinks();
  // One line of ip -o output means exactly one tun link, so the first adapter was removed.
  EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 1) << links;
  ASSERT_EQ(d.Call("disconnect"), "ok");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AwgManagerNetns, AKilledProgramLeavesAJournalThatTheNextStartReplays) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  {
    Driver& d = StartDriver();
    ASSERT_EQ(d.Call("connect " + Config({})), "ok");
    ASSERT_TRUE(Ping("10.202.0.1"));
    // Kill9 marks the driver dead, so its destructor neither sends quit nor waits.
    d.Kill9();
  }
  EXPECT_NE(Snapshot(), before) << "the exclusion route and the DNS change outlive the process";
  // The replacement driver undoes leftover tunnels before it answers ready, so the state is
  // already restored by the status call.
  Driver& again = StartDriver();
  EXPECT_EQ(again.Call("status"), "disconnected");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(AwgManagerNetns, AHundredCyclesLeaveNothingBehind) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  Driver& d = StartDriver();
  std::string path = Config({});
  // Counts the entries under /proc/PID/task (threads) or /proc/PID/fd (open descriptors) of the
  // driver process.
  auto count = [&](const std::string& what) {
    return Trim(netns::Run("ls /proc/" + std::to_string(d.pid()) + "/" + what + " | wc -l").output);
  };
  // The idle program's threads and open files; background tasks of the last cycle may take a moment to end.
  std::string threads = count("task"), fds = count("fd");
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(d.Call("connect " + path), "ok") << "cycle " << i;
    ASSERT_EQ(d.Call("disconnect"), "ok") << "cycle " << i;
  }
  // Waits up to 50 × 100 ms for both counts to return to their idle values before comparing.
  for (int i = 0; i < 50 && (count("task") != threads || count("fd") != fds); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("task"), threads);
  EXPECT_EQ(count("fd"), fds);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(KernelTunLinks(), "");
  // The runtime folder must be empty, the uapi folder absent or empty, and the namespace must have
  // no UDP sockets at all; -H drops the header, so the output must be empty.
  EXPECT_TRUE(fs::is_empty(dir_ + "/run/awg-velmora"));
  EXPECT_TRUE(!fs::exists(dir_ + "/uapi") || fs::is_empty(dir_ + "/uapi"));
  EXPECT_EQ(bed_->InNs('a', "ss -uanH").output, "");
}

TEST_F(AwgManagerNetns, WithoutNetAdminConnectFailsWithThePrivilegeMessage) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  if (netns::Run("command -v setpriv").code != 0) GTEST_SKIP() << "needs setpriv";
  std::string before = Snapshot();
  // setpriv removes net_admin from the inheritable and bounding sets, so the driver runs without
  // CAP_NET_ADMIN.
  Driver& d = StartDriver("setpriv --inh-caps=-net_admin --bounding-set=-net_admin");
  EXPECT_EQ(d.Call("connect " + Config({})), "error: administrator privileges required to start tunnel");
  EXPECT_EQ(d.Call("status"), "disconnected");
  EXPECT_EQ(Snapshot(), before);
}

struct TableCase {
  const char* name;
  ConfigOptions options;
  bool exclusion_route;
  // When true, the tunnel's fd21:: addresses and any IPv6 default route through a device must be
  // absent.
  bool ipv6_untouched;
  const char* ping;
};
// Test names and failure messages show the case by its name.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class Table : public AwgManagerNetns, public ::testing::WithParamInterface<TableCase> {};

TEST_P(Table, Case) {
  const TableCase& c = GetParam();
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  std::string v6_before = Routes("-6") + bed_->InNs('a', "ip -6 addr show").output;
  Driver& d = StartDriver();
  ASSERT_EQ(d.Call("connect " + Config(c.options)), "ok");
  EXPECT_EQ(d.Call("status"), "connected");
  EXPECT_TRUE(Ping(c.ping, 2)) << Routes("-4");
  // Any output means the /32 route exists.
  bool excl = !bed_->InNs('a', "ip route show 10.200.0.2/32").output.empty();
  EXPECT_EQ(excl, c.exclusion_route) << Routes("-4");
  if (c.ipv6_untouched) {
    std::string v6_now = Routes("-6") + bed_->InNs('a', "ip -6 addr show").output;
    // The tunnel interface's own link-local entries aside, IPv6 is as it was.
    EXPECT_EQ(v6_now.find("fd21::"), std::string::npos) << v6_now;
    EXPECT_EQ(v6_now.find("default dev"), std::string::npos) << v6_now;
  }
  ASSERT_EQ(d.Call("disconnect"), "ok");
  EXPECT_EQ(Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Table,
    ::testing::Values(TableCase{"TableOff", {.table_off = true}, false, false, "10.201.0.2"},
                      TableCase{"HostNameEndpoint", {.host_name = true}, false, false, "10.202.0.1"},
                      TableCase{"Ipv4Only", {.ipv4_only = true}, true, true, "10.202.0.1"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace netns
