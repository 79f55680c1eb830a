/*
 * Runs the demo's real servers as child processes and hands out client configurations for them.
 * Peers::Start puts the page addresses on the loopback device, then starts one awgd per AmneziaWG
 * server and configures it over its UAPI socket and with ip commands. After that it writes a v2ray
 * configuration with two VLESS inbounds and starts v2ray. NewAWGClient later registers new client
 * keys with a running awgd under mu_, and the destructor stops the children and removes the
 * addresses again.
 */
#include "peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "base/hex.h"
#include "service.h"

namespace demo {
namespace {

using namespace std::chrono_literals;


// A Curve25519 key pair: UAPI lines use the hex forms, and configuration texts use the standard
// Base64 forms.
struct KeyPair {
  unsigned char priv[32];
  unsigned char pub[32];
  std::string PrivateHex() const { return base::HexEncode(std::span(priv, 32)); }
  std::string PublicHex() const { return base::HexEncode(std::span(pub, 32)); }
  std::string PrivateBase64() const {
    return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(priv), 32), base::Base64::kStd);
  }
  std::string PublicBase64() const {
    return base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(pub), 32), base::Base64::kStd);
  }
};

KeyPair NewKeyPair() {
  KeyPair k;
  randombytes_buf(k.priv, sizeof k.priv);
  // Clamps the random scalar as X25519 expects before crypto_scalarmult_base derives the public
  // key.
  k.priv[0] &= 248;
  k.priv[31] = (k.priv[31] & 127) | 64;
  crypto_scalarmult_base(k.pub, k.priv);
  return k;
}

// Starts argv with standard output and error appended to `log`, in a session of its own, ended by
// the kernel when this process dies.
base::Result<pid_t> Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("open %s: %s", log, std::strerror(errno));
  // Recorded before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG
  // took effect. In that case getppid already differs, and the child exits instead of outliving
  // the demo.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fd);
    return base::Errorf("fork: %s", std::strerror(errno));
  }
  if (pid == 0) {
    ::setsid();
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    // The parent keeps SIGINT, SIGTERM and SIGHUP blocked for sigwait, and a blocked mask survives
    // exec. The mask is cleared here, or the SIGTERM from Stop or from the death signal would stay
    // pending instead of ending the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    // putenv adds to the environment that the program inherits through execvp. The strings stay
    // valid because the child does nothing but exec from here on.
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when exec fails. Standard error is already the log file, so the message lands
    // there, and the child exits with status 127.
    std::fprintf(stderr, "exec %s: %s\n", args[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(fd);
  return pid;
}

// After SIGTERM the process gets 5 seconds (50 checks, 100 ms apart) to exit before it is killed
// with SIGKILL and reaped. A pid of 0 or less is skipped.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One UAPI "set" request; answers the device's error.
base::Result<void> UapiSet(const std::string& socket_path, const std::string& lines) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", std::strerror(errno));
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    std::string e = std::strerror(errno);
    ::close(fd);
    return base::Errorf("connect %s: %s", socket_path, e);
  }
  // The request ends with an empty line. The loop reads until the reply's own empty line arrives,
  // the peer closes, or 5 seconds pass without data.
  std::string req = "set=1\n" + lines + "\n";
  std::string reply;
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (reply.find("\n\n") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  // Counts as success only when the reply begins with errno=0. A failed send or a timeout leaves
  // the reply empty and is reported as an error too.
  if (reply.rfind("errno=0\n", 0) != 0) return base::Errorf("UAPI set on %s answered %q", socket_path, reply);
  return base::Ok();
}

// Polls every 50 ms until `ready` holds or `limit` has passed, then checks once more, so a
// condition met during the last sleep is not missed.
bool WaitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return ready();
}

// True while the child runs. Once it has exited, waitpid reaps it, and every later call returns
// false.
bool Alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

// Tests readiness with a TCP connect that is closed right away.
bool Listening(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The AmneziaWG parameters of one server, as (UAPI key, configuration key, value).
struct Param {
  const char* uapi;
  const char* conf;
  std::string value;
};

// Server 0 gets one fixed parameter set and every other index gets the second. Peers::Start turns
// each entry into both a UAPI line and an [Interface] line.
std::vector<Param> ParamsFor(size_t server) {
  if (server == 0)
    return {{"jc", "Jc", "4"},
            {"jmin", "Jmin", "40"},
            {"jmax", "Jmax", "70"},
            {"s1", "S1", "52"},
            {"s2", "S2", "21"},
            {"s3", "S3", "17"},
            {"s4", "S4", "8"},
            {"h1", "H1", "1020325451-1020325500"},
            {"h2", "H2", "3288052141"},
            {"h3", "H3", "1766607858"},
            {"h4", "H4", "2123342014-2123342100"},
            {"i1", "I1", "<b 0xc0ffee00><r 16><t>"},
            {"j1", "J1", "<rc 8>"},
            {"itime", "Itime", "60"}};
  return {{"jc", "Jc", "3"},
          {"jmin", "Jmin", "30"},
          {"jmax", "Jmax", "500"},
          {"s1", "S1", "15"},
          {"s2", "S2", "68"},
          {"s3", "S3", "24"},
          {"s4", "S4", "4"},
          {"h1", "H1", "410253431"},
          {"h2", "H2", "1207723471-1207723600"},
          {"h3", "H3", "3855103542"},
          {"h4", "H4", "987654321-987654400"},
          {"i1", "I1", "<b 0x1234abcd><rd 6>"},
          {"i2", "I2", "<r 32>"},
          {"j1", "J1", "<b 0xab><r 4>"},
          {"j2", "J2", "<rc 12>"},
          {"itime", "Itime", "0"}};
}

}  // namespace

// Runs a command and waits for it; only a normal exit with status 0 counts as success. The error
// names the joined command line and the raw waitpid status.
base::Result<void> RunCommand(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid < 0) return base::Errorf("fork: %s", std::strerror(errno));
  if (pid == 0) {
    // Clears the inherited blocked-signal mask as Spawn does. Standard input stays inherited,
    // while output and error go to /dev/null.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Errorf("%s failed (status %d)", cmd, status);
  return base::Ok();
}

base::Result<std::unique_ptr<Peers>> Peers::Start(const PeersOptions& o) {
  // libsodium must be initialised before NewKeyPair and randombytes_buf are used below.
  if (sodium_init() < 0) return base::Error("libsodium failed to start");
  std::unique_ptr<Peers> p(new Peers());
  p->host_ = o.host;
  p->awgd_ = o.awgd;
  p->state_dir_ = o.state_dir;
  ::mkdir((o.state_dir + "/uapi").c_str(), 0700);

  // The server-side hosts (page, resolver); an address that is already there is fine.
  for (const char* a : {kPageAddress, kLocalPageAddress})
    if (auto r = RunCommand({"ip", "addr", "replace", std::string(a) + "/32", "dev", "lo"}); !r) return r.error();
  (void)RunCommand({"ip", "link", "set", "lo", "up"});

  const std::vector<std::pair<std::string, std::string>> servers = {{"NL", "10.231.0"}, {"DE", "10.232.0"}};
  for (size_t i = 0; i < servers.size(); ++i) {
    AWGServer s;
    s.country = servers[i].first;
    s.ifname = i == 0 ? "demo-nl" : "demo-de";
    s.port = static_cast<uint16_t>(51820 + i);
    s.subnet = servers[i].second;
    p->awg_.push_back(s);
  }
  // Any failing step returns its error, and the destructor of the partly built Peers then stops
  // whatever was already started.
  for (size_t i = 0; i < p->awg_.size(); ++i) {
    for (const auto& prm : ParamsFor(i)) {
      p->awg_[i].uapi_lines += base::Format("%s=%s\n", prm.uapi, prm.value);
      p->awg_[i].interface_lines += base::Format("%s = %s\n", prm.conf, prm.value);
    }
    if (auto r = p->StartAWG(p->awg_[i]); !r) return r.error();
  }
  if (auto r = p->StartVLESS(); !r) return r.error();
  return p;
}

// Stops v2ray first, then each awgd, and then removes the loopback addresses, ignoring any
// failures.
Peers::~Peers() {
  Stop(v2ray_);
  for (auto& s : awg_) Stop(s.pid);
  for (const char* a : {kPageAddress, kLocalPageAddress})
    (void)RunCommand({"ip", "addr", "del", std::string(a) + "/32", "dev", "lo"});
}

base::Result<void> Peers::StartAWG(AWGServer& s) {
  std::string uapi_dir = state_dir_ + "/uapi";
  std::string sock = uapi_dir + "/" + s.ifname + ".sock";
  // A leftover interface of a killed run holds the name.
  (void)RunCommand({"sh", "-c", "ip link del " + s.ifname + " 2>/dev/null; true"});
  auto pid = Spawn({awgd_, "--foreground", s.ifname}, {"AWGD_UAPI_DIR=" + uapi_dir, "LOG_LEVEL=error"},
                   state_dir_ + "/" + s.ifname + ".log");
  if (!pid) return pid.error();
  s.pid = *pid;
  struct stat st{};
  // The socket file appearing means awgd has its UAPI listener up. A child that died in the
  // meantime ends the wait early, and either a timeout or its death returns the awgd log as the
  // error.
  if (!WaitFor([&] { return ::stat(sock.c_str(), &st) == 0 || !Alive(s.pid); }, 10s) || !Alive(s.pid))
    return base::Errorf("awgd did not start on %s: %s", s.ifname, ReadText(state_dir_ + "/" + s.ifname + ".log"));

  KeyPair server = NewKeyPair();
  s.public_key = server.PublicBase64();
  unsigned char psk[32];
  randombytes_buf(psk, sizeof psk);
  std::string lines = "private_key=" + server.PrivateHex() + "\nlisten_port=" + std::to_string(s.port) + "\nobfs_psk=" + base::HexEncode(std::span(psk, 32)) +
                      "\n" + s.uapi_lines;
  if (auto r = UapiSet(sock, lines); !r) return r.error();
  s.interface_lines += "ObfsPsk = " + base::EncodeBase64(std::string_view(reinterpret_cast<const char*>(psk), 32), base::Base64::kStd) + "\n";
  // The server takes .1 of its /24, and NewAWGClient hands out client addresses from next_host
  // upward.
  for (const auto& cmd : std::vector<std::vector<std::string>>{{"ip", "addr", "replace", s.subnet + ".1/24", "dev", s.ifname},
                                                               {"ip", "link", "set", s.ifname, "mtu", "1340", "up"}})
    if (auto r = RunCommand(cmd); !r) return r.error();
  Log(base::Format("AmneziaWG server %s: %s:%d, tunnel %s.1/24 (awgd on %s, every AmneziaWG parameter and obfs_psk set)", s.country,
                   host_, s.port, s.subnet, s.ifname));
  return base::Ok();
}

base::Result<void> Peers::StartVLESS() {
  unsigned char id[16];
  randombytes_buf(id, sizeof id);
  // Sets the version-4 and variant bits so the random bytes form a standard random UUID, which is
  // then written in 8-4-4-4-12 groups.
  id[6] = (id[6] & 0x0f) | 0x40;
  id[8] = (id[8] & 0x3f) | 0x80;
  std::string h = base::HexEncode(std::span(id, 16));
  uuid_ = h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);

  const std::string cert = state_dir_ + "/vless-cert.pem", key = state_dir_ + "/vless-key.pem";
  if (auto r = RunCommand({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                           std::string("/CN=") + kVLESSServerName, "-addext", std::string("subjectAltName=DNS:") + kVLESSServerName,
                           "-keyout", key, "-out", cert});
      !r)
    return r.error();
  {
    // Writes the system CA list followed by the self-signed certificate, so a client using
    // ca_bundle() trusts both public servers and the TLS inbound.
    std::ofstream bundle(ca_bundle(), std::ios::binary);
    bundle << ReadText("/etc/ssl/certs/ca-certificates.crt") << ReadText(cert);
  }
  const std::string clients = R"("settings":{"clients":[{"id":")" + uuid_ + R"("}],"decryption":"none"})";
  const std::string tls = R"("security":"tls","tlsSettings":{"certificates":[{"certificateFile":")" + cert + R"(","keyFile":")" + key +
                          R"("}]})";
  // Two VLESS inbounds on host_ share one client id: plain TCP on kVLESSTcpPort, and TLS with the
  // generated certificate on kVLESSTlsPort. Traffic leaves through a freedom outbound.
  std::ofstream(state_dir_ + "/v2ray.json")
      << R"({"log":{"loglevel":"warning"},"inbounds":[)"
      << R"({"listen":")" << host_ << R"(","port":)" << kVLESSTcpPort << R"(,"protocol":"vless",)" << clients
      << R"(,"streamSettings":{"network":"tcp"}},)"
      << R"({"listen":")" << host_ << R"(","port":)" << kVLESSTlsPort << R"(,"protocol":"vless",)" << clients
      << R"(,"streamSettings":{"network":"tcp",)" << tls << R"(}}],"outbounds":[{"protocol":"freedom"}]})";
  auto pid = Spawn({"v2ray", "-config", state_dir_ + "/v2ray.json"}, {}, state_dir_ + "/v2ray.log");
  if (!pid) return pid.error();
  v2ray_ = *pid;
  // Within 15 seconds, either both ports must accept connections or v2ray must have exited, and an
  // exit is reported with the v2ray log.
  if (!WaitFor([&] { return (Listening(host_, kVLESSTcpPort) && Listening(host_, kVLESSTlsPort)) || !Alive(v2ray_); }, 15s) ||
      !Alive(v2ray_))
    return base::Errorf("v2ray did not start: %s", ReadText(state_dir_ + "/v2ray.log"));
  Log(base::Format("VLESS server (v2ray): %s tcp :%d, tls :%d (name %s, certificate %s)", host_, kVLESSTcpPort, kVLESSTlsPort,
                   kVLESSServerName, cert));
  return base::Ok();
}

base::Result<std::string> Peers::NewAWGClient(size_t server) {
  base::MutexLock lk(mu_);
  AWGServer& s = awg_.at(server);
  // next_host only counts up and is never reused, so each server can hand out addresses up to .254
  // for the life of the process.
  if (s.next_host > 254) return base::Errorf("server %s has no free tunnel address", s.country);
  KeyPair client = NewKeyPair();
  std::string address = s.subnet + "." + std::to_string(s.next_host++);
  // The client's public key is added to the running awgd, allowed only its /32, before the
  // configuration text is returned.
  if (auto r = UapiSet(state_dir_ + "/uapi/" + s.ifname + ".sock",
                       "public_key=" + client.PublicHex() + "\nallowed_ip=" + address + "/32\n");
      !r)
    return r.error();
  return "[Interface]\nPrivateKey = " + client.PrivateBase64() + "\nAddress = " + address + "/32\nDNS = " + kPageAddress + "\n" +
         s.interface_lines + "\n[Peer]\nPublicKey = " + s.public_key + "\nAllowedIPs = 0.0.0.0/0\nEndpoint = " + host_ + ":" +
         std::to_string(s.port) + "\nPersistentKeepalive = 25\n";
}

// Builds an envelope holding a mihomo_config. The proxy name carries the transport and the
// revision: tls with revision 2 gives brenvo-demo-tls-r2, which the only PROXY group selects for
// every rule.
std::string Peers::VLESSEnvelope(bool tls, int revision) const {
  std::string name = base::Format("brenvo-demo-%s-r%d", tls ? "tls" : "tcp", revision);
  std::string proxy = R"({"name":")" + name + R"(","type":"vless","server":")" + host_ + R"(","port":)" +
                      std::to_string(tls ? kVLESSTlsPort : kVLESSTcpPort) + R"(,"uuid":")" + uuid_ + R"(","udp":true)";
  if (tls) proxy += R"(,"tls":true,"servername":")" + std::string(kVLESSServerName) + R"(")";
  proxy += "}";
  return R"({"data":{"mihomo_config":{"mode":"rule","log-level":"info","proxies":[)" + proxy +
         R"(],"proxy-groups":[{"name":"PROXY","type":"select","proxies":[")" + name + R"("]}],"rules":["MATCH,PROXY"],)"
         R"("dns":{"enable":true,"enhanced-mode":"redir-host","nameserver":[")" +
         kPageAddress + R"(:53"]},)"
         R"("tun":{"enable":true,"stack":"system","auto-route":true,"auto-detect-interface":true,"dns-hijack":["any:53"]}}},"error":null})";
}

std::pair<std::string, std::string> Peers::Via(const std::string& source) const {
  for (const auto& s : awg_)
    if (source.rfind(s.subnet + ".", 0) == 0) return {"awg", s.country};
  if (source == host_ || source == kPageAddress || source == kLocalPageAddress) return {"vless", ""};
  return {"direct", ""};
}

// Builds JSON by hand listing the AmneziaWG endpoints, the VLESS settings, the page URLs, the
// resolver and the route list prefix.
std::string Peers::Describe() const {
  std::string out = R"({"awg":[)";
  for (size_t i = 0; i < awg_.size(); ++i)
    out += base::Format(R"(%s{"country":"%s","endpoint":"%s:%d","tunnel":"%s.1/24","ifname":"%s"})", i ? "," : "", awg_[i].country, host_,
                        awg_[i].port, awg_[i].subnet, awg_[i].ifname);
  out += base::Format(R"(],"vless":{"server":"%s","tcp_port":%d,"tls_port":%d,"server_name":"%s","ca_bundle":"%s"},)", host_, kVLESSTcpPort,
                      kVLESSTlsPort, kVLESSServerName, ca_bundle());
  out += base::Format(R"("page":"http://%s/","local_page":"http://%s/","dns":"%s:53","route_list_prefix":"%s"})", kPageAddress,
                      kLocalPageAddress, kPageAddress, kLocalRoutePrefix);
  return out;
}

}  // namespace demo
