// The AWG manager's namespace bed: a client namespace with a physical-like veth, its own default
// routes and resolv.conf, runs the manager (in tests/awg/awg_driver); the server namespace runs
// wireguard-go (plain) or awgd (every AmneziaWG parameter and obfs_psk), with 10.202.0.1 and
// fd22::1 behind it.
#pragma once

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
namespace awgbed {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline const std::string kAwgUapi =
    "jc=4\njmin=40\njmax=70\ns1=31\ns2=47\ns3=19\ns4=11\n"
    "h1=1020304050-1020305049\nh2=2030405060-2030406059\nh3=3040506070-3040507069\nh4=123456-234567\n"
    "i1=<b 0xc70000000108><r 8><rc 6><rd 4><t>\nitime=0\n";
inline const std::string kAwgIni =
    "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 31\nS2 = 47\nS3 = 19\nS4 = 11\n"
    "H1 = 1020304050-1020305049\nH2 = 2030405060-2030406059\nH3 = 3040506070-3040507069\nH4 = 123456-234567\n"
    "I1 = <b 0xc70000000108><r 8><rc 6><rd 4><t>\n";
inline const std::string kPskHex = "4c5e9a1b7f0d2e3c6a8b9d0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445";

inline std::string Base64OfHex(const std::string& hex) {
  unsigned char raw[32], out[64];
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  int n = EVP_EncodeBlock(out, raw, 32);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

inline std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The manager in its own process inside the client namespace.
class Driver {
 public:
  // `program`: the driver to run; `log`: a file that takes its standard error (the log), or empty.
  Driver(const std::string& ns, const std::string& env, const std::string& product, const std::string& wrapper = "",
         const std::string& program = AWG_DRIVER, const std::string& log = "") {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    std::string cmd = "exec ip netns exec " + ns + " env " + env + " " + wrapper + " " + program + " " + product;
    if (!log.empty()) cmd += " 2>>" + log;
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
           dir_ + "/uapi BRENVO_MACHINE_SETTINGS=" + dir_ + "/tunnel.conf TMPDIR=" + dir_ + "/tmp XDG_RUNTIME_DIR=" + dir_ + "/run BRENVO_RESOLV_CONF=" + etc_ + "/resolv.conf";
    fs::create_directories(dir_ + "/tmp");
    fs::create_directories(dir_ + "/run");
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

  Driver& StartDriver(const std::string& wrapper = "", const std::string& program = AWG_DRIVER, const std::string& log = "") {
    driver_ = std::make_unique<Driver>(bed_->ns('a'), env_, product_, wrapper, program, log);
    EXPECT_TRUE(driver_->ready());
    return *driver_;
  }

  // Everything of the client namespace a tunnel may change, as text.
  std::string Snapshot() {
    std::string s;
    for (const char* cmd : {"ip -j link show", "ip -j addr show", "ip -4 -j route show table all", "ip -6 -j route show table all",
                            "cat /etc/resolv.conf"})
      // Standard error stays out, that of `ip netns exec` too: it complains there when it meets a
      // file of the namespace's /etc being replaced at that moment. Run adds "2>&1" to the line,
      // which would undo a plain "2>/dev/null" after the command; the inner group keeps it.
      s += std::string("== ") + cmd + "\n" +
           netns::Run("{ { ip netns exec " + bed_->ns('a') + " " + cmd + "; } 2>/dev/null; }").output + "\n";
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

}  // namespace awgbed
}  // namespace netns
