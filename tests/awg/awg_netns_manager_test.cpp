// The AWG manager end to end: a client namespace with a physical-like veth, its own default routes
// and resolv.conf, runs the manager (in tests/awg/awg_driver); the server namespace runs
// wireguard-go (plain) or awgd (every AmneziaWG parameter and obfs_psk), with 10.202.0.1 and
// fd22::1 behind it.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "netns/netns_util.h"

namespace netns {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kAwgUapi =
    "jc=4\njmin=40\njmax=70\ns1=31\ns2=47\ns3=19\ns4=11\n"
    "h1=1020304050-1020305049\nh2=2030405060-2030406059\nh3=3040506070-3040507069\nh4=123456-234567\n"
    "i1=<b 0xc70000000108><r 8><rc 6><rd 4><t>\nitime=0\n";
const std::string kAwgIni =
    "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 31\nS2 = 47\nS3 = 19\nS4 = 11\n"
    "H1 = 1020304050-1020305049\nH2 = 2030405060-2030406059\nH3 = 3040506070-3040507069\nH4 = 123456-234567\n"
    "I1 = <b 0xc70000000108><r 8><rc 6><rd 4><t>\n";
const std::string kPskHex = "4c5e9a1b7f0d2e3c6a8b9d0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445";

std::string Base64OfHex(const std::string& hex) {
  unsigned char raw[32], out[64];
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  int n = EVP_EncodeBlock(out, raw, 32);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The manager in its own process inside the client namespace.
class Driver {
 public:
  Driver(const std::string& ns, const std::string& env, const std::string& product, const std::string& wrapper = "") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::string cmd = "exec ip netns exec " + ns + " env " + env + " " + wrapper + " " + AWG_DRIVER + " " + product;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl("/bin/sh", "sh", "-c", cmd.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ready_ = Read(60s) == "ready";
  }
  ~Driver() {
    if (pid_ > 0 && !dead_) {
      Call("quit");
      int st;
      for (int i = 0; i < 100 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(50ms);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }

  // One command and its answer; the manager's own standard-output messages are kept aside.
  std::string Call(const std::string& cmd, std::chrono::seconds limit = 60s) {
    std::string line = cmd + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "write failed";
    return Read(limit);
  }
  void Kill9() {
    ::kill(pid_, SIGKILL);
    int st;
    ::waitpid(pid_, &st, 0);
    dead_ = true;
  }
  const std::vector<std::string>& messages() const { return messages_; }

 private:
  std::string Read(std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.rfind("tunnel ", 0) == 0) {
          messages_.push_back(line);
          continue;
        }
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{from_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "timeout";
      char b[4096];
      ssize_t n = ::read(from_, b, sizeof b);
      if (n <= 0) return "eof";
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  bool ready_ = false, dead_ = false;
  std::string buf_;
  std::vector<std::string> messages_;
};

struct ConfigOptions {
  bool awg = false;          // every AmneziaWG parameter and ObfsPsk
  bool table_off = false;
  bool host_name = false;    // the endpoint as a host name
  bool ipv4_only = false;
  std::string allowed = "0.0.0.0/0, ::/0";
};

class AwgManagerNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SkipReason(); !why.empty()) GTEST_SKIP() << why;
    bed_ = std::make_unique<Bed>("m");
    ASSERT_TRUE(bed_->up());
    dir_ = bed_->state_dir() + "/client";
    fs::create_directories(dir_);
    etc_ = "/etc/netns/" + bed_->ns('a');
    fs::create_directories(etc_);
    std::ofstream(etc_ + "/resolv.conf") << "# the client's own resolver\nnameserver 10.200.0.53\nsearch bed.test\n";
    host_ = "srv" + std::to_string(::getpid()) + ".bed.test";
    std::ofstream(etc_ + "/hosts") << "127.0.0.1 localhost\n10.200.0.2 " << host_ << "\n";
    ASSERT_EQ(bed_->InNs('a', "ip route add default via 10.200.0.2 metric 100").code, 0);
    ASSERT_EQ(bed_->InNs('a', "ip -6 route add default via fd20::2 metric 100").code, 0);
    ASSERT_EQ(bed_->InNs('b', "ip addr add 10.202.0.1/32 dev lo").code, 0);
    ASSERT_EQ(bed_->InNs('b', "ip addr add fd22::1/128 dev lo").code, 0);
    // The addresses behind the server answer only what comes through the tunnel: packets for them
    // that arrive on the veth are refused (the local table is looked up after that rule).
    for (const char* fam : {"-4", "-6"}) {
      std::string f = fam;
      std::string dst = f == "-4" ? "10.202.0.1/32" : "fd22::1/128";
      auto r = bed_->InNs('b', "sh -c 'ip " + f + " rule add pref 100 lookup local && ip " + f + " rule del pref 0 && ip " + f +
                                   " rule add pref 10 iif " + bed_->veth('b') + " to " + dst + " prohibit'");
      ASSERT_EQ(r.code, 0) << r.output;
    }
    // The veth's link-local address leaves its duplicate-address detection before any "before" state is taken.
    for (int i = 0; i < 100 && !bed_->InNs('a', "ip -6 addr show tentative").output.empty(); ++i) std::this_thread::sleep_for(50ms);
    client_key_ = Trim(netns::Run("wg genkey").output);
    client_pub_ = Trim(netns::Run("echo " + client_key_ + " | wg pubkey").output);
    product_ = "brenvoapp" + std::to_string(::getpid() % 100000);
    env_ = "BRENVO_TUNNEL_DATA_DIR=" + dir_ + "/data BRENVO_TUNNEL_JOURNAL=" + dir_ + "/journal/tunnel.journal BRENVO_UAPI_DIR=" +
           dir_ + "/uapi BRENVO_MACHINE_SETTINGS=" + dir_ + "/tunnel.conf TMPDIR=" + dir_ + "/tmp BRENVO_RESOLV_CONF=" + etc_ + "/resolv.conf";
    fs::create_directories(dir_ + "/tmp");
  }
  void TearDown() override {
    driver_.reset();
    if (!etc_.empty()) fs::remove_all(etc_);
    bed_.reset();
  }

  // Starts the server side: wireguard-go, or awgd with every AmneziaWG parameter and obfs_psk.
  void StartServer(bool awg) {
    if (!awg && !HaveWireguardGo()) GTEST_SKIP() << "wireguard-go is not installed";
    std::string ifname = bed_->ifname('b');
    auto r = bed_->Script("start " + bed_->name() + " b " + (awg ? "awgd " : "wggo ") + ifname);
    ASSERT_EQ(r.code, 0) << r.output;
    std::string key = bed_->state_dir() + "/server.key";
    netns::Run("(umask 077; wg genkey > " + key + ")");
    server_pub_ = Trim(netns::Run("wg pubkey < " + key).output);
    auto set = bed_->InNs('b', "wg set " + ifname + " private-key " + key + " listen-port 51002 peer " + client_pub_ +
                                   " allowed-ips 10.201.0.1/32,fd21::1/128");
    ASSERT_EQ(set.code, 0) << set.output;
    if (awg) {
      ASSERT_EQ(UapiSet(ifname, kAwgUapi + "obfs_psk=" + kPskHex + "\n"), "errno=0");
    }
    ASSERT_EQ(bed_->InNs('b', "ip addr add 10.201.0.2/24 dev " + ifname).code, 0);
    ASSERT_EQ(bed_->InNs('b', "ip addr add fd21::2/64 nodad dev " + ifname).code, 0);
    ASSERT_EQ(bed_->InNs('b', "ip link set " + ifname + " up").code, 0);
  }

  std::string Config(const ConfigOptions& o) {
    std::ostringstream c;
    c << "[Interface]\nPrivateKey = " << client_key_ << "\n";
    c << "Address = 10.201.0.1/24" << (o.ipv4_only ? "" : ", fd21::1/64") << "\n";
    c << "DNS = 10.201.0.53\n";
    if (o.table_off) c << "Table = off\n";
    if (o.awg) c << kAwgIni << "ObfsPsk = " << Base64OfHex(kPskHex) << "\n";
    c << "\n[Peer]\nPublicKey = " << server_pub_ << "\nAllowedIPs = " << o.allowed << "\n";
    c << "Endpoint = " << (o.host_name ? host_ : "10.200.0.2") << ":51002\n";
    std::string path = dir_ + "/client-" + std::to_string(++configs_) + ".conf";
    std::ofstream(path) << c.str();
    return path;
  }

  Driver& StartDriver(const std::string& wrapper = "") {
    driver_ = std::make_unique<Driver>(bed_->ns('a'), env_, product_, wrapper);
    EXPECT_TRUE(driver_->ready());
    return *driver_;
  }

  // Everything of the client namespace a tunnel may change, as text.
  std::string Snapshot() {
    std::string s;
    for (const char* cmd : {"ip -j link show", "ip -j addr show", "ip -4 -j route show table all", "ip -6 -j route show table all",
                            "cat /etc/resolv.conf"})
      // Standard error stays out: `ip netns exec` complains there when it meets a file of the
      // namespace's /etc being replaced at that moment.
      s += std::string("== ") + cmd + "\n" + bed_->InNs('a', std::string(cmd) + " 2>/dev/null").output + "\n";
    return s;
  }
  std::string Routes(const char* family) { return bed_->InNs('a', std::string("ip ") + family + " route show table all").output; }

  // An answer from `addr` within 5 s (Connect returns before the tunnel has finished coming up),
  // then `count` - 1 more.
  bool Ping(const std::string& addr, int count = 1) {
    bool up = false;
    for (int i = 0; i < 10 && !up; ++i) up = bed_->InNs('a', "ping -c 1 -W 1 " + addr).code == 0 || (std::this_thread::sleep_for(100ms), false);
    return up && (count <= 1 || bed_->InNs('a', "ping -c " + std::to_string(count - 1) + " -i 0.2 -W 2 " + addr).code == 0);
  }
  // The tunnel's log lines (the ring log of the client's data folder).
  std::string RingLog() { return netns::Run("strings -n 4 " + dir_ + "/data/log.bin | grep '^\\[TUN\\]'").output; }
  std::string KernelTunLinks() { return bed_->InNs('a', "ip -o link show type tun").output; }

  std::unique_ptr<Bed> bed_;
  std::unique_ptr<Driver> driver_;
  std::string dir_, etc_, host_, client_key_, client_pub_, server_pub_, product_, env_;
  int configs_ = 0;
};

class FullTunnel : public AwgManagerNetns, public ::testing::WithParamInterface<bool> {};

TEST_P(FullTunnel, CarriesTrafficKeepsTheHandshakeOnTheVethAndRestoresEverything) {
  bool awg = GetParam();
  StartServer(awg);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  Driver& d = StartDriver();
  ASSERT_EQ(d.Call("connect " + Config({.awg = awg})), "ok");
  EXPECT_EQ(d.Call("status"), "connected");

  ASSERT_TRUE(Ping("10.202.0.1", 3)) << Routes("-4") << KernelTunLinks();
  EXPECT_TRUE(Ping("fd22::1")) << Routes("-6") << RingLog();
  EXPECT_NE(d.Call("ifindex"), "0");
  auto t = TcpTransfer(bed_->ns('a'), bed_->ns('b'), "10.202.0.1", 5201, 30 * 1000 * 1000);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(t.sent_digest, t.received_digest);

  // The handshake leaves by the veth: the endpoint is pinned to the physical gateway and the
  // device's sockets are bound to the veth.
  EXPECT_NE(bed_->InNs('a', "ip route show 10.200.0.2/32").output.find("via 10.200.0.2 dev " + bed_->veth('a')), std::string::npos)
      << Routes("-4");
  EXPECT_NE(bed_->InNs('a', "ss -uan").output.find("%" + bed_->veth('a')), std::string::npos) << bed_->InNs('a', "ss -uan").output;
  // DNS points at the tunnel's server; the interface has the full tunnel name as its alias.
  EXPECT_NE(bed_->InNs('a', "cat /etc/resolv.conf").output.find("10.201.0.53"), std::string::npos);
  EXPECT_NE(bed_->InNs('a', "ip -d link show type tun").output.find("alias " + product_ + "-tunnel"), std::string::npos);
  // The configuration copy exists while connected, readable by its owner only.
  std::string copy = dir_ + "/tmp/awg-velmora/" + product_ + "-tunnel.conf";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_EQ(fs::status(copy).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  ASSERT_EQ(d.Call("disconnect"), "ok");
  EXPECT_EQ(d.Call("status"), "disconnected");
  EXPECT_EQ(d.Call("ifindex"), "0");
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(Snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Servers, FullTunnel, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AwgdEveryParameterAndObfsPsk" : "WireguardGoPlain"; });

TEST_F(AwgManagerNetns, APeerThatDiesStaysConnectedAnInterfaceThatGoesEndsTheTunnel) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  std::string before = Snapshot();
  Driver& d = StartDriver();
  ASSERT_EQ(d.Call("connect " + Config({})), "ok");
  ASSERT_TRUE(Ping("10.202.0.1"));
  bed_->Script("stop_devices " + bed_->name());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(d.Call("status"), "connected") << "WireGuard has no connection to lose";

  std::string links = KernelTunLinks();
  auto colon = links.find(": ");
  ASSERT_NE(colon, std::string::npos);
  std::string ifname = links.substr(colon + 2, links.find(':', colon + 2) - colon - 2);
  ASSERT_EQ(bed_->InNs('a', "ip link del " + ifname).code, 0);
  std::vector<std::string> seen;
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
  ASSERT_EQ(bed_->InNs('a', "ip route del default via 10.200.0.2 metric 100").code, 0);
  std::this_thread::sleep_for(500ms);  // past the monitor's 150 ms debounce
  // The exclusion route still leads to the server, but the device's IPv4 socket drops everything.
  EXPECT_EQ(bed_->InNs('a', "ping -c 2 -i 0.2 -W 1 10.202.0.1").code, 1) << RingLog();
  EXPECT_NE(RingLog().find("Binding v4 socket to interface 0 (blackhole=true)"), std::string::npos) << RingLog();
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
  ASSERT_EQ(d.Call("connect " + Config({})), "ok");
  EXPECT_EQ(d.Call("status"), "connected");
  ASSERT_TRUE(Ping("10.202.0.1", 2));
  std::string links = KernelTunLinks();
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
    d.Kill9();
  }
  EXPECT_NE(Snapshot(), before) << "the exclusion route and the DNS change outlive the process";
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
  auto count = [&](const std::string& what) {
    return Trim(netns::Run("ls /proc/" + std::to_string(d.pid()) + "/" + what + " | wc -l").output);
  };
  // The idle program's threads and open files; background tasks of the last cycle may take a moment to end.
  std::string threads = count("task"), fds = count("fd");
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(d.Call("connect " + path), "ok") << "cycle " << i;
    ASSERT_EQ(d.Call("disconnect"), "ok") << "cycle " << i;
  }
  for (int i = 0; i < 50 && (count("task") != threads || count("fd") != fds); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("task"), threads);
  EXPECT_EQ(count("fd"), fds);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(KernelTunLinks(), "");
  EXPECT_TRUE(fs::is_empty(dir_ + "/tmp/awg-velmora"));
  EXPECT_TRUE(!fs::exists(dir_ + "/uapi") || fs::is_empty(dir_ + "/uapi"));
  EXPECT_EQ(bed_->InNs('a', "ss -uanH").output, "");
}

TEST_F(AwgManagerNetns, WithoutNetAdminConnectFailsWithThePrivilegeMessage) {
  StartServer(false);
  if (HasFatalFailure() || IsSkipped()) return;
  if (netns::Run("command -v setpriv").code != 0) GTEST_SKIP() << "needs setpriv";
  std::string before = Snapshot();
  Driver& d = StartDriver("setpriv --inh-caps=-net_admin --bounding-set=-net_admin");
  EXPECT_EQ(d.Call("connect " + Config({})), "error: administrator privileges required to start tunnel");
  EXPECT_EQ(d.Call("status"), "disconnected");
  EXPECT_EQ(Snapshot(), before);
}

struct TableCase {
  const char* name;
  ConfigOptions options;
  bool exclusion_route;
  bool ipv6_untouched;
  const char* ping;
};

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
