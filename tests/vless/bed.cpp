/*
 * Drives a network-namespace test bed through a shell script and supplies the helpers its tests
 * use: commands with captured output, work on a thread inside a namespace, socket addresses, TCP
 * clients and a set of small threaded servers. Bed's constructor runs the script's up, cert and
 * v2ray steps in order and stops at the first failure; its destructor always runs down with the
 * same name. Servers opens every socket inside the server namespace first, then serves each on its
 * own thread until its destructor sets the shared stop flag. The digest client and server share
 * one framing: an 8-byte big-endian length, the bytes, then 64 hex characters back.
 */
#include "vless/bed.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <random>
#include <cstdio>
#include <cstring>

namespace vbed {

// Appending 2>&1 puts stderr into output with stdout; code stays -1 when popen fails or the child
// did not exit normally, for example when a signal killed it.
CmdResult Run(const std::string& cmd) {
  CmdResult r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Returns the first unmet requirement. The tools are probed with a chain of command -v joined by
// &&, so a non-zero code means at least one of the three is not on PATH.
std::string SkipReason() {
  if (::geteuid() != 0) return "needs root: network namespaces and TUN devices (CI runs these as root)";
  if (Run("command -v ip && command -v v2ray && command -v openssl").code != 0) return "needs iproute2, v2ray and openssl";
  return "";
}

// The name is vl plus the pid modulo 100000, for example pid 1234567 gives vl34567; namespaces,
// the veth and the directory all add suffixes to it. The first step with a non-zero exit stores
// the step and its output in error_ and leaves ok_ false.
Bed::Bed() : name_("vl" + std::to_string(::getpid() % 100000)) {
  std::string script = std::string("bash ") + VBED_SCRIPT + " ";
  for (const std::string& step : {"up " + name_, "cert " + name_ + " " + kCertName, "v2ray " + name_ + " " + kUUID}) {
    auto r = Run(script + step);
    if (r.code != 0) {
      error_ = step + ": " + r.output;
      return;
    }
  }
  ok_ = true;
}

// Runs down even when construction stopped partway, so the script can remove whatever the earlier
// steps created.
Bed::~Bed() { Run(std::string("bash ") + VBED_SCRIPT + " down " + name_); }

// side is appended to the bed name, so 'c' and 's' select client_ns() and server_ns().
CmdResult Bed::InNs(char side, const std::string& cmd) const {
  return Run("ip netns exec " + name_ + side + " " + cmd);
}

// setns switches only the calling thread, so fn runs on a fresh thread that is joined before
// returning; sockets opened in fn stay in that namespace after the thread ends. error is written
// only by that thread and read after the join, and fn is not called when entering fails.
std::string InNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::string error;
  std::thread t([&] {
    int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
      error = "cannot enter namespace " + ns + ": " + std::strerror(errno);
      if (fd >= 0) ::close(fd);
      return;
    }
    ::close(fd);
    fn();
  });
  t.join();
  return error;
}

// Each of the 32 digest bytes becomes two lowercase hex digits, 64 characters in all; h holds two
// digits and the terminator.
std::string Sha256Hex(const std::vector<uint8_t>& data) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(data.data(), data.size(), d);
  std::string out;
  char h[3];
  for (uint8_t b : d) {
    std::snprintf(h, sizeof h, "%02x", b);
    out += h;
  }
  return out;
}

// Text that does not parse as IPv4 is treated as IPv6. len is the size of the family's own
// structure, which bind and connect take instead of the whole storage.
SocketAddress ToSocketAddress(const std::string& addr, uint16_t port) {
  SocketAddress a;
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.ss);
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
  if (::inet_pton(AF_INET, addr.c_str(), &sin->sin_addr) == 1) {
    a.family = sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    a.len = sizeof *sin;
  } else {
    ::inet_pton(AF_INET6, addr.c_str(), &sin6->sin6_addr);
    a.family = sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    a.len = sizeof *sin6;
  }
  return a;
}

// With 10 s timeouts a stalled peer makes recv or send fail, which ends ReadToEnd's loop instead
// of hanging the test.
int ConnectTcp(const std::string& addr, uint16_t port) {
  SocketAddress sa = ToSocketAddress(addr, port);
  int fd = ::socket(sa.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// recv returning 0 at close, or -1 on error or timeout, ends the loop alike; the caller gets
// whatever arrived before.
std::string ReadToEnd(int fd) {
  std::string out;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

// The end of the response is marked only by the server closing. The body is everything after the
// first blank line; without one, the raw response is returned inside the angle brackets.
std::string HttpGet(const std::string& addr, uint16_t port) {
  int fd = ConnectTcp(addr, port);
  if (fd < 0) return "<connect failed>";
  std::string req = "GET / HTTP/1.1\r\nHost: " + addr + "\r\n\r\n";
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp = ReadToEnd(fd);
  ::close(fd);
  size_t body = resp.find("\r\n\r\n");
  return body == std::string::npos ? "<bad response: " + resp + ">" : resp.substr(body + 4);
}

// Sends `size` random bytes to the digest server; true when its SHA-256 matches.
bool DigestTransfer(const std::string& addr, uint16_t port, size_t size, std::string* why) {
  std::vector<uint8_t> data(size);
  // Seeding with size makes the same size always produce the same bytes.
  std::mt19937_64 rng(size);
  for (auto& b : data) b = static_cast<uint8_t>(rng());
  int fd = ConnectTcp(addr, port);
  if (fd < 0) return *why = "connect failed", false;
  uint8_t len[8];
  // Byte i takes bits from 56-8i upward, so size 1000 (0x3E8) is sent as 0,0,0,0,0,0,0x03,0xE8.
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(uint64_t(size) >> (56 - 8 * i));
  ::send(fd, len, 8, MSG_NOSIGNAL);
  // send may accept fewer bytes than asked, so the loop advances by what it took until all size
  // bytes are out.
  for (size_t off = 0; off < size;) {
    ssize_t n = ::send(fd, data.data() + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) return ::close(fd), *why = "send failed", false;
    off += static_cast<size_t>(n);
  }
  // The server answers only once it holds every byte and then closes, so reading to the end yields
  // just the hex digest.
  std::string got = ReadToEnd(fd);
  ::close(fd);
  *why = "digest " + got;
  return got == Sha256Hex(data);
}

// tcp6 switches to the IPv6 server address; each known kind adds its inbound's port, and any other
// kind adds none. extra_proxy_keys is spliced in before the proxy's closing brace, so it must
// start with a comma. The DNS nameserver is kHost's address on dns_port, and TUN stays disabled.
std::string Envelope(const std::string& kind, uint16_t dns_port, const std::string& extra_proxy_keys) {
  std::string server = kind == "tcp6" ? kServer6 : kServer;
  std::string proxy = R"({"name":"v2","type":"vless","server":")" + server + R"(","uuid":")" + std::string(kUUID) + R"(","udp":true)";
  if (kind == "tcp") proxy += R"(,"port":10001)";
  if (kind == "tcp6") proxy += R"(,"port":10004)";
  if (kind == "tls") proxy += R"(,"port":10002,"tls":true,"servername":"vless.test")";
  if (kind == "ws+tls") proxy += R"(,"port":10003,"tls":true,"servername":"vless.test","network":"ws","ws-opts":{"path":"/ray"})";
  proxy += extra_proxy_keys + "}";
  return R"({"data":{"mihomo_config":{"mode":"rule","log-level":"info","proxies":[)" + proxy +
         R"(],"proxy-groups":[{"name":"PROXY","type":"select","proxies":["v2"]}],"rules":["MATCH,PROXY"],)"
         R"("dns":{"enable":true,"enhanced-mode":"redir-host","nameserver":["10.220.0.1:)" +
         std::to_string(dns_port) + R"("]},)"
         R"("tun":{"enable":false,"device":"x","stack":"system","auto-route":true,"auto-detect-interface":true,"dns-hijack":["any:53"]}}}})";
}

namespace {

// Port 0 lets the kernel pick a free port, which getsockname reads back into *port. Only stream
// sockets listen, with a backlog of 64.
int Listen(int type, const std::string& addr, uint16_t* port) {
  SocketAddress sa = ToSocketAddress(addr, 0);
  int fd = ::socket(sa.family, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa.ss), sa.len);
  if (type == SOCK_STREAM) ::listen(fd, 64);
  socklen_t len = sizeof sa.ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa.ss), &len);
  *port = ntohs(sa.family == AF_INET ? reinterpret_cast<sockaddr_in*>(&sa.ss)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&sa.ss)->sin6_port);
  return fd;
}

// Polls in 100 ms slices, so a set stop is noticed within about 100 ms. poll also returns positive
// on an error or hangup, which the following recv then reports. Returns false only once stop is
// set.
bool Readable(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) return true;
  }
  return false;
}

// Every accepted connection gets its own thread; they hold stop by reference, which stays valid
// because all are joined before returning. Echo mode sends bytes straight back; digest mode
// collects and hashes them.
void ServeTcp(int lfd, const std::atomic<bool>& stop, bool digest) {
  std::vector<std::thread> conns;
  while (Readable(lfd, stop)) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    conns.emplace_back([c, digest, &stop] {
      std::vector<uint8_t> all;
      uint64_t want = UINT64_MAX;  // digest: the length in the first 8 bytes, then that many bytes
      uint8_t buf[65536];
      // Until the 8-byte prefix has arrived want is UINT64_MAX, so reading goes on; digest mode
      // then stops once want payload bytes are in.
      while ((!digest || all.size() < want) && Readable(c, stop)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (digest) all.insert(all.end(), buf, buf + n);
        else ::send(c, buf, static_cast<size_t>(n), MSG_NOSIGNAL);
        // Decodes the prefix, for example 00 00 00 00 00 30 00 00 gives 0x300000, and removes it;
        // payload from the same recv stays in all.
        if (digest && want == UINT64_MAX && all.size() >= 8) {
          want = 0;
          for (int i = 0; i < 8; ++i) want = want << 8 | all[i];
          all.erase(all.begin(), all.begin() + 8);
        }
      }
      // Hashes whatever arrived even after an early close or stop, so a short transfer shows as a
      // digest mismatch on the client.
      if (digest) {
        std::string h = Sha256Hex(all);
        ::send(c, h.data(), h.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  for (auto& t : conns) t.join();
}

// Handles one connection at a time on the listener's thread: reads up to the end of the headers,
// ignores their content, and replies with kHttpBody and the peer's address so a test sees where
// its traffic came from.
void ServeHttp(int lfd, const std::atomic<bool>& stop) {
  while (Readable(lfd, stop)) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int c = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (c < 0) continue;
    char from[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET) ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, from, sizeof from);
    else ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, from, sizeof from);
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && Readable(c, stop)) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    // Content-Length lets the client know the body's size.
    std::string body = std::string(Servers::kHttpBody) + from + "\n";
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

void ServeUdp(int fd, const std::atomic<bool>& stop, bool dns) {
  uint8_t buf[65536];
  while (Readable(fd, stop)) {
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    if (!dns) {
      ::sendto(fd, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      continue;
    }
    // Shorter than the 12-byte DNS header, so dropped without a reply.
    if (n < 12) continue;
    // Echo the question with one A record pointing at kDnsAnswer.
    std::vector<uint8_t> r(buf, buf + n);
    // Marks the copy as a response, keeps the question count, sets one answer and clears the other
    // counts, so the appended record is the only one after the echoed question.
    r[2] = 0x81;
    r[3] = 0x80;
    r[6] = 0, r[7] = 1;  // one answer
    r[8] = r[9] = r[10] = r[11] = 0;
    // The last four bytes are overwritten with kDnsAnswer; the same record is sent whatever name
    // or type was asked.
    uint8_t ans[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 0, 0, 0, 0};
    ::inet_pton(AF_INET, Servers::kDnsAnswer, ans + 12);
    r.insert(r.end(), ans, ans + sizeof ans);
    ::sendto(fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace

// Sockets are created inside the namespace so they belong to it; the serving threads need not
// enter it. Listen fills each port field with the kernel-chosen port.
Servers::Servers(const std::string& ns, const std::string& addr) {
  int echo = -1, sink = -1, udp = -1, dnsfd = -1, web = -1;
  InNamespace(ns, [&] {
    echo = Listen(SOCK_STREAM, addr, &tcp_echo);
    sink = Listen(SOCK_STREAM, addr, &tcp_digest);
    udp = Listen(SOCK_DGRAM, addr, &udp_echo);
    dnsfd = Listen(SOCK_DGRAM, addr, &dns);
    web = Listen(SOCK_STREAM, addr, &http);
  });
  fds_ = {echo, sink, udp, dnsfd, web};
  threads_.emplace_back([this, echo] { ServeTcp(echo, stop_, false); });
  threads_.emplace_back([this, sink] { ServeTcp(sink, stop_, true); });
  threads_.emplace_back([this, udp] { ServeUdp(udp, stop_, false); });
  threads_.emplace_back([this, dnsfd] { ServeUdp(dnsfd, stop_, true); });
  threads_.emplace_back([this, web] { ServeHttp(web, stop_); });
}

// stop_ is set before joining because every loop and connection thread checks it through Readable;
// sockets close only after every thread has ended.
Servers::~Servers() {
  stop_ = true;
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
}

}  // namespace vbed
