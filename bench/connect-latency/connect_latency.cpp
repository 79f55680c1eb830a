// connect_latency [--runs N]: the AWG manager on the namespace bed of tests/netns/bed.sh. For a plain
// tunnel to wireguard-go and one with every AmneziaWG parameter and obfs_psk to awgd, each with the
// tunnel in this process (run as root) and through the tunnel helper (the program run as an
// ordinary user without capabilities, the helper copied beside it with its file capabilities),
// prints the median, minimum and maximum over N runs (20 by default) of
//   connect: Connect() called -> first ICMP echo answer from 10.202.0.1 (behind the server, reachable
//            only through the tunnel)
//   disconnect: Disconnect() called -> the namespace's IPv4 and IPv6 routes equal those before the connect
//               (and, printed beside it, -> Disconnect() returned: the runner has ended and the journal is cleared)
// and the helper's added connect time (median through the helper minus median in the process), with
// the CPU model, the core count and the load average. A benchmark, not a test: it asserts nothing.
// Needs root, wireguard-go, wireguard-tools, setpriv and setcap; the namespaces, the helper's copy and
// every process are removed at the end, also when interrupted.
//
// The program runs itself inside the client namespace (`--inner MODE CONFIG`) so that every thread of
// the manager lives there.
#include <netinet/ip_icmp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "awg/manager.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kTarget[] = "10.202.0.1";

// Set once the bench is interrupted: no command starts any more.
std::atomic<bool> g_stopping{false};

std::string Sh(const std::string& cmd) {
  std::string out;
  if (g_stopping) return out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string ReadAll(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The routing tables without their use counters: interface, destination, gateway, flags, metric and mask
// of IPv4 routes; destination, source, next hop, metric, flags and device of IPv6 routes.
std::string Routes() {
  std::string out;
  std::istringstream v4(ReadAll("/proc/net/route")), v6(ReadAll("/proc/net/ipv6_route"));
  std::string line;
  while (std::getline(v4, line)) {
    std::istringstream f(line);
    std::string iface, dst, gw, flags, refcnt, use, metric, mask;
    f >> iface >> dst >> gw >> flags >> refcnt >> use >> metric >> mask;
    out += iface + " " + dst + " " + gw + " " + flags + " " + metric + " " + mask + "\n";
  }
  while (std::getline(v6, line)) {
    std::istringstream f(line);
    std::string dst, dlen, src, slen, hop, metric, refcnt, use, flags, dev;
    f >> dst >> dlen >> src >> slen >> hop >> metric >> refcnt >> use >> flags >> dev;
    out += dst + "/" + dlen + " " + src + "/" + slen + " " + hop + " " + metric + " " + flags + " " + dev + "\n";
  }
  return out;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += static_cast<uint32_t>(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// Sends an echo request every 5 ms until one is answered; the time of the answer, or nullopt after 10 s.
std::optional<Clock::time_point> FirstAnswer(int fd, uint16_t id) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  inet_pton(AF_INET, kTarget, &to.sin_addr);
  auto end = Clock::now() + std::chrono::seconds(10);
  for (uint16_t seq = 1; Clock::now() < end; ++seq) {
    uint8_t pkt[16] = {ICMP_ECHO, 0, 0, 0, static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), static_cast<uint8_t>(seq >> 8),
                       static_cast<uint8_t>(seq)};
    uint16_t c = Checksum(pkt, sizeof pkt);
    pkt[2] = static_cast<uint8_t>(c >> 8);
    pkt[3] = static_cast<uint8_t>(c);
    (void)::sendto(fd, pkt, sizeof pkt, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    auto next = Clock::now() + std::chrono::milliseconds(5);
    while (Clock::now() < next) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1) <= 0) continue;
      uint8_t buf[1500];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A raw socket reads the IP header too; a ping socket only the ICMP message, whose id the
      // kernel chose and matched already.
      bool raw = n >= 20 && (buf[0] >> 4) == 4;
      size_t ihl = raw ? (buf[0] & 0xf) * 4u : 0;
      if (n < 8 || static_cast<size_t>(n) < ihl + 8) continue;
      const uint8_t* icmp = buf + ihl;
      if (icmp[0] == ICMP_ECHOREPLY && (!raw || (icmp[4] << 8 | icmp[5]) == id)) return Clock::now();
    }
  }
  return std::nullopt;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Inside the client namespace: N connect/disconnect cycles; prints "connect MS" and "disconnect MS" lines.
int Inner(const std::string& config_path, int runs) {
  std::string config = ReadAll(config_path.c_str());
  auto mgr = awg::NewManager("benchlat");
  auto ctx = base::Context::Background();
  int fd = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  if (fd < 0) fd = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP);  // an ordinary user: a ping socket
  if (fd < 0) {
    std::perror("ICMP socket");
    return 1;
  }
  for (int i = 0; i < runs; ++i) {
    std::string before = Routes();
    auto t0 = Clock::now();
    if (auto err = mgr->Connect(ctx, config)) {
      std::fprintf(stderr, "connect: %s\n", err.message().c_str());
      return 1;
    }
    auto answer = FirstAnswer(fd, static_cast<uint16_t>(::getpid() + i));
    if (!answer) {
      std::fprintf(stderr, "no answer through the tunnel\n");
      return 1;
    }
    std::printf("connect %.3f\n", Ms(*answer - t0));
    auto t1 = Clock::now();
    std::thread disconnect([&] { (void)mgr->Disconnect(ctx); });
    while (Routes() != before && Clock::now() - t1 < std::chrono::seconds(10)) {
    }
    auto restored = Clock::now();
    disconnect.join();
    if (Routes() != before) std::fprintf(stderr, "routes not restored:\n%s\nbefore:\n%s\n", Routes().c_str(), before.c_str());
    std::printf("disconnect %.3f\nreturned %.3f\n", Ms(restored - t1), Ms(Clock::now() - t1));
    std::fflush(stdout);
  }
  return 0;
}

std::string Base64OfHex(const std::string& hex) {
  unsigned char raw[32], out[64];
  for (size_t i = 0; i < 32; ++i) raw[i] = static_cast<unsigned char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  int n = EVP_EncodeBlock(out, raw, 32);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

// One UAPI "set" request; answers the reply's errno line.
std::string UapiSet(const std::string& path, const std::string& lines) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (fd >= 0) ::close(fd);
    return "connect failed";
  }
  std::string req = "set=1\n" + lines + "\n";
  std::string reply;
  if (::write(fd, req.data(), req.size()) == static_cast<ssize_t>(req.size())) {
    char buf[256];
    ssize_t n;
    while (reply.find("\n\n") == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply.substr(0, reply.find('\n'));
}

struct Stats {
  double median = 0, min = 0, max = 0;
};
Stats Of(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2, v.front(), v.back()};
}

// A folder on the root file system with this program and the tunnel helper holding
// cap_net_admin,cap_net_raw as file capabilities (found beside the program), and a TUN node open to
// all; empty when that cannot be made here.
std::string HelperCopy(const char* self) {
  if (Sh("command -v setpriv >/dev/null && command -v setcap >/dev/null && echo yes") != "yes") return "";
  char tmpl[] = "/tmp/brenvo-latency-helper-XXXXXX";
  if (!::mkdtemp(tmpl)) return "";
  std::string dir = tmpl;
  std::string ok = Sh("chmod 755 " + dir + " && cp " + std::string(self) + " " + dir + "/connect_latency && cp " + HELPER_PATH + " " +
                      dir + "/brenvo-tunnel-helper && setcap cap_net_admin,cap_net_raw+ep " + dir +
                      "/brenvo-tunnel-helper && mknod -m 666 " + dir + "/tun c 10 200 && echo ok");
  if (ok != "ok") {
    Sh("rm -rf " + dir);
    return "";
  }
  return dir;
}

// What the bench has made, removed at its end and on SIGINT, SIGTERM or SIGHUP: the bed (every
// process in its namespaces first) and the helper's copy.
class Cleanup {
 public:
  // A command run even while stopping.
  static void Shell(const std::string& cmd) { (void)!std::system((cmd + " >/dev/null 2>&1").c_str()); }
  static void Set(std::string bed_down, std::string name, std::string helper_dir) {
    std::lock_guard lock(mu_);
    bed_down_ = std::move(bed_down);
    name_ = std::move(name);
    helper_dir_ = std::move(helper_dir);
  }
  // The bed; with `all`, the helper's copy too.
  static void Run(bool all) {
    std::lock_guard lock(mu_);
    // Twice: a process being started into a namespace as the first round ends is caught by the second.
    for (int round = 0; round < 2; ++round) {
      for (const char* side : {"a", "b"}) Shell("p=$(ip netns pids " + name_ + side + " 2>/dev/null); [ -n \"$p\" ] && kill -9 $p");
      if (round == 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    Shell(bed_down_);
    if (all && !helper_dir_.empty()) Shell("rm -rf " + helper_dir_);
  }
  // Blocks the signals in this thread (and so in the threads it starts) and handles them on a thread of
  // its own; Quit ends that thread.
  static std::thread HandleInterrupts() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&set, sig);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return std::thread([set] {
      int sig = 0;
      sigwait(&set, &sig);
      if (sig == SIGUSR1) return;
      g_stopping = true;
      Run(true);
      std::fprintf(stderr, "interrupted: the bed and the helper's copy removed\n");
      std::_Exit(128 + sig);
    });
  }
  static void Quit(std::thread& t) {
    ::pthread_kill(t.native_handle(), SIGUSR1);
    t.join();
  }

 private:
  static inline std::mutex mu_;
  static inline std::string bed_down_, name_, helper_dir_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  if (argc >= 4 && std::string(argv[1]) == "--inner") return Inner(argv[2], std::atoi(argv[3]));
  if (argc == 3 && std::string(argv[1]) == "--runs") runs = std::atoi(argv[2]);
  if (::geteuid() != 0) {
    std::fprintf(stderr, "connect_latency: needs root (network namespaces, TUN)\n");
    return 1;
  }
  const std::string awg_uapi =
      "jc=4\njmin=40\njmax=70\ns1=31\ns2=47\ns3=19\ns4=11\nh1=1020304050-1020305049\nh2=2030405060-2030406059\n"
      "h3=3040506070-3040507069\nh4=123456-234567\ni1=<b 0xc70000000108><r 8><rc 6><rd 4><t>\nitime=0\n";
  const std::string awg_ini =
      "Jc = 4\nJmin = 40\nJmax = 70\nS1 = 31\nS2 = 47\nS3 = 19\nS4 = 11\nH1 = 1020304050-1020305049\n"
      "H2 = 2030405060-2030406059\nH3 = 3040506070-3040507069\nH4 = 123456-234567\nI1 = <b 0xc70000000108><r 8><rc 6><rd 4><t>\n";
  const std::string psk = "4c5e9a1b7f0d2e3c6a8b9d0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445";

  std::string name = "l" + std::to_string(::getpid() % 100000);
  std::string bed = std::string("AWGD=") + AWGD_PATH + " bash " + BED_SCRIPT;
  std::string dir = "/tmp/bed-" + name;
  std::string a = name + "a", b = name + "b", ifb = name + "tb";
  std::printf("cpu: %s, %s cores\n", Sh("grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'").c_str(),
              Sh("nproc").c_str());
  std::printf("load average: %s\n", Sh("cut -d' ' -f1-3 /proc/loadavg").c_str());
  std::printf("runs: %d per mode\n", runs);

  std::string helper_dir = HelperCopy(argv[0]);
  Cleanup::Set(bed + " down " + name, name, helper_dir);
  std::thread interrupts = Cleanup::HandleInterrupts();

  int rc = 0;
  for (bool amnezia : {false, true}) {
    Sh(bed + " up " + name);
    Sh("ip -n " + a + " route add default via 10.200.0.2 metric 100");
    Sh("ip -n " + b + " addr add 10.202.0.1/32 dev lo");
    // 10.202.0.1 answers only what comes through the tunnel.
    Sh("ip netns exec " + b + " sh -c 'ip rule add pref 100 lookup local && ip rule del pref 0 && ip rule add pref 10 iif " + name +
       "vb to 10.202.0.1/32 prohibit'");
    // The veth's addresses finish duplicate-address detection before any "before" is taken.
    for (int i = 0; i < 100 && !Sh("ip -n " + a + " -6 addr show tentative").empty(); ++i) ::usleep(50000);
    Sh(bed + " start " + name + " b " + (amnezia ? "awgd " : "wggo ") + ifb);
    std::string ckey = Sh("wg genkey"), cpub = Sh("echo " + ckey + " | wg pubkey");
    Sh("(umask 077; wg genkey > " + dir + "/server.key)");
    std::string spub = Sh("wg pubkey < " + dir + "/server.key");
    Sh("ip netns exec " + b + " wg set " + ifb + " private-key " + dir + "/server.key listen-port 51002 peer " + cpub +
       " allowed-ips 10.201.0.1/32");
    if (amnezia && UapiSet("/var/run/wireguard/" + ifb + ".sock", awg_uapi + "obfs_psk=" + psk + "\n") != "errno=0") {
      std::printf("awgd refused the AmneziaWG parameters\n");
      rc = 1;
    }
    Sh("ip -n " + b + " addr add 10.201.0.2/24 dev " + ifb);
    Sh("ip -n " + b + " link set " + ifb + " up");
    std::ostringstream conf;
    conf << "[Interface]\nPrivateKey = " << ckey << "\nAddress = 10.201.0.1/24\n";
    if (amnezia) conf << awg_ini << "ObfsPsk = " << Base64OfHex(psk) << "\n";
    conf << "\n[Peer]\nPublicKey = " << spub << "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 10.200.0.2:51002\n";
    std::ofstream(dir + "/client.conf") << conf.str();

    std::string env = "BRENVO_TUNNEL_DATA_DIR=" + dir + "/data BRENVO_TUNNEL_JOURNAL=" + dir + "/journal/j BRENVO_UAPI_DIR=" + dir +
                      "/uapi BRENVO_MACHINE_SETTINGS=" + dir + "/none TMPDIR=" + dir + " BRENVO_RESOLV_CONF=" + dir + "/resolv.conf";
    const char* label = amnezia ? "awgd, every AmneziaWG parameter + obfs_psk" : "wireguard-go, plain";
    std::printf("%s:\n", label);
    double in_process = -1;
    for (bool helper : {false, true}) {
      if (helper && helper_dir.empty()) {
        std::printf("  through the helper: not measured (needs setpriv and setcap, and a folder where file capabilities apply)\n");
        continue;
      }
      std::string program = helper ? helper_dir + "/connect_latency" : std::string(argv[0]);
      std::string wrapper;
      if (helper) {
        // The program as nobody without capabilities; its state is the user's, its TUN node open to
        // all (as a desktop's udev leaves /dev/net/tun), ping sockets allowed for the ICMP probe.
        Sh("mkdir -p " + dir + "/data " + dir + "/journal " + dir + "/uapi " + dir + "/home && chown -R 65534:65534 " + dir +
           " && chmod 755 " + dir);
        Sh("ip netns exec " + a + " sysctl -qw net.ipv4.ping_group_range='0 2147483647'");
        wrapper = "sh -c 'mount --bind " + helper_dir + "/tun /dev/net/tun && exec \"$@\"' sh "
                  "setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=-all ";
      }
      // The user's own home (the program keeps its per-user files there), not root's.
      std::string user_env = helper ? " HOME=" + dir + "/home XDG_CACHE_HOME=" + dir + "/home/.cache" : "";
      std::string out = Sh("ip netns exec " + a + " env " + env + user_env + " " + wrapper + program + " --inner " + dir + "/client.conf " +
                           std::to_string(runs) + " 2>" + dir + "/inner.log | grep -E '^(connect|disconnect|returned) '");
      std::string inner_log = Sh("head -c 3000 " + dir + "/inner.log");
      if (!inner_log.empty()) std::printf("inner log:\n%s\n", inner_log.c_str());
      std::vector<double> connect, disconnect, returned;
      std::istringstream lines(out);
      std::string what;
      double ms;
      while (lines >> what >> ms) (what == "connect" ? connect : what == "disconnect" ? disconnect : returned).push_back(ms);
      const char* way = helper ? "through the helper" : "in this process";
      if (static_cast<int>(connect.size()) != runs) {
        std::printf("  %s: failed: %s\n", way, out.c_str());
        rc = 1;
        continue;
      }
      Stats c = Of(connect), d = Of(disconnect), r = Of(returned);
      std::printf("  %s:\n    connect -> first answer: median %.1f ms (min %.1f, max %.1f)\n"
                  "    disconnect -> routes restored: median %.1f ms (min %.1f, max %.1f)\n"
                  "    disconnect -> Disconnect returned: median %.1f ms (min %.1f, max %.1f)\n",
                  way, c.median, c.min, c.max, d.median, d.min, d.max, r.median, r.min, r.max);
      if (!helper) in_process = c.median;
      else if (in_process >= 0) std::printf("  the helper adds %.1f ms to the connect (median)\n", c.median - in_process);
    }
    std::fflush(stdout);
    Cleanup::Run(false);
  }
  Cleanup::Run(true);
  Cleanup::Quit(interrupts);
  std::printf("load average at end: %s\n", Sh("cut -d' ' -f1-3 /proc/loadavg").c_str());
  return rc;
}
