/*
 * Runs shell commands and drives the bed script, and does network work from threads that have
 * entered a named network namespace: UAPI set requests over a device's unix socket, a raw packet
 * capture of UDP datagrams, and a TCP transfer checked by SHA-256. Each namespace change happens
 * on a fresh thread, because setns moves only the calling thread, so the caller's namespace is
 * untouched. UdpCapture's constructor starts Loop on its own thread and waits for ready_. Stop
 * sets stop_, joins the thread and moves seen_ out, so seen_ is read only after the join.
 */
#include "netns/netns_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <tuple>
#include <thread>

namespace netns {

CmdResult Run(const std::string& cmd) {
  CmdResult r;
  // Standard error is folded into the captured output by the shell redirection; if popen fails,
  // code stays -1 and output stays empty.
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) r.output.append(buf, n);
  int st = ::pclose(f);
  // A status that is not a normal exit, such as a kill by a signal, counts as -1 rather than as an
  // exit code.
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string SkipReason() {
  if (::geteuid() != 0) return "needs root: network namespaces, TUN devices and wg (CI runs these as root)";
  // The && chain stops at the first missing tool, so any missing one gives a non-zero code.
  if (Run("command -v ip && command -v wg && command -v ping").code != 0) return "needs iproute2, wireguard-tools and ping";
  return "";
}

bool HaveWireguardGo() { return Run("command -v wireguard-go").code == 0; }

Bed::Bed(const std::string& tag) {
  // The name is the tag's first letter plus the process id modulo 100000: tag "u" in process
  // 123456 gives "u23456". ns, ifname and veth append to it, keeping interface names short.
  name_ = tag.substr(0, 1) + std::to_string(::getpid() % 100000);
  auto r = Script("up " + name_);
  // A failed bring-up is only reported here; tests check up(), and the destructor still runs down.
  up_ = r.code == 0;
  if (!up_) std::fprintf(stderr, "bed up failed: %s\n", r.output.c_str());
}

Bed::~Bed() { Script("down " + name_); }

CmdResult Bed::Script(const std::string& args) const {
  return Run(std::string("AWGD=") + AWGD_PATH + " bash " + BED_SCRIPT + " " + args);
}

CmdResult Bed::InNs(char side, const std::string& cmd) const { return Run("ip netns exec " + ns(side) + " " + cmd); }

// A missing log yields cat's error text, because Run folds standard error into the output.
std::string Bed::DeviceLog(char side) const { return Run("cat " + state_dir() + "/" + ifname(side) + ".log").output; }

namespace {

// Moves the calling thread into a named network namespace.
bool EnterNs(const std::string& name, std::string& error) {
  // ip netns keeps a file per named namespace under /var/run/netns; opening it gives the
  // descriptor that setns needs.
  int fd = ::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "open namespace " + name + ": " + std::strerror(errno);
    return false;
  }
  // setns switches only the calling thread, which is why every caller runs this on a thread of its
  // own; the descriptor can be closed right after.
  int rc = ::setns(fd, CLONE_NEWNET);
  ::close(fd);
  if (rc < 0) {
    error = "setns " + name + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// SHA-256 over OpenSSL's EVP interface; Final gives the 32-byte digest, and the context is freed
// with the object.
struct Digest {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Digest() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Digest() { EVP_MD_CTX_free(ctx); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::vector<uint8_t> Final() {
    std::vector<uint8_t> out(32);
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    return out;
  }
};

// True only when poll reports readiness within ms milliseconds; a timeout and a poll error both
// give false.
bool WaitFd(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, ms) > 0;
}

}  // namespace

std::string UapiSet(const std::string& ifname, const std::string& lines) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::string path = "/var/run/wireguard/" + ifname + ".sock";
  // snprintf truncates a path longer than sun_path instead of writing past it.
  std::snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) {
    std::string e = "connect " + path + ": " + std::strerror(errno);
    ::close(fd);
    return e;
  }
  // The request must end with an empty line: a trailing newline is added if missing, then one
  // more, so "listen_port=1" becomes "set=1\nlisten_port=1\n\n".
  std::string req = "set=1\n" + lines;
  if (!req.empty() && req.back() != '\n') req += '\n';
  req += '\n';
  std::string reply;
  // A reply is read only after a complete send, and reading goes on until the blank line that ends
  // the answer, 5 s of silence, or the peer closing.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[256];
    while (reply.find("\n\n") == std::string::npos && WaitFd(fd, POLLIN, 5000)) {
      ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  auto nl = reply.find('\n');
  // The answer is the first reply line, such as "errno=0"; a reply with no newline at all comes
  // back whole after "no answer: ".
  return nl == std::string::npos ? "no answer: " + reply : reply.substr(0, nl);
}

UdpCapture::UdpCapture(const std::string& ns, const std::string& ifname, std::vector<uint16_t> ports)
    : ports_(std::move(ports)) {
  // The thread gets its own copies of ns and ifname, since the caller's arguments may be gone
  // before it enters the namespace.
  thread_ = std::thread([this, ns, ifname] { Loop(ns, ifname); });
  // The wait is bounded at about a second (500 × 2 ms); ready_ is also set when Loop fails, so an
  // early failure ends the wait at once.
  for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

UdpCapture::~UdpCapture() { (void)Stop(); }

std::vector<SeenDatagram> UdpCapture::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  // seen_ is moved out, so a second Stop, such as the one in the destructor, returns nothing.
  return std::move(seen_);
}

void UdpCapture::Loop(const std::string& ns, const std::string& ifname) {
  // The guard sets ready_ on every return path, the early failures included, so the constructor's
  // wait always ends.
  struct Ready {
    std::atomic<bool>& flag;
    ~Ready() { flag = true; }
  } ready{ready_};
  if (!EnterNs(ns, error_)) return;
  // A raw socket with the virtio header, so that an offload batch tells its segment size.
  int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd < 0) {
    error_ = std::string("packet socket: ") + std::strerror(errno);
    return;
  }
  // The receive buffer is 64 MiB; SO_RCVBUFFORCE may exceed the system limit for a privileged
  // process, and both option results are ignored.
  int one = 1, rcvbuf = 64 << 20;
  ::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof(rcvbuf));
  sockaddr_ll ll{};
  ll.sll_family = AF_PACKET;
  ll.sll_protocol = htons(ETH_P_ALL);
  ll.sll_ifindex = static_cast<int>(::if_nametoindex(ifname.c_str()));
  if (ll.sll_ifindex == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ll), sizeof(ll)) < 0) {
    error_ = "bind packet socket to " + ifname + ": " + std::strerror(errno);
    ::close(fd);
    return;
  }
  // This is set only after bind, so traffic sent once the constructor has returned is seen.
  ready_ = true;
  // 128 KiB holds a whole offload batch of up to 64 KiB together with its headers.
  std::vector<uint8_t> buf(1 << 17);
  struct VnetHeader {  // struct virtio_net_hdr (its header does not compile as C++)
    uint8_t flags, gso_type;
    uint16_t hdr_len, gso_size, csum_start, csum_offset;
  };
  constexpr size_t kVnet = sizeof(VnetHeader);
  static_assert(kVnet == 10);
  constexpr uint8_t kGsoUdpL4 = 5;  // VIRTIO_NET_HDR_GSO_UDP_L4
  // Fragments of IPv4 datagrams (obfuscated datagrams can exceed the link's MTU), by source,
  // destination and identification: the parts by offset, and the total once the last came.
  struct Fragments {
    std::map<size_t, std::vector<uint8_t>> parts;
    size_t total = 0;
  };
  // The key fields are copied straight from the header, so they stay in network byte order; they
  // are only compared for equality.
  std::map<std::tuple<uint32_t, uint32_t, uint16_t>, Fragments> fragments;

  auto take = [&](bool outgoing, const uint8_t* ip, const uint8_t* udp, size_t udplen, const VnetHeader& vh) {
    // A UDP header is 8 bytes, so anything shorter is dropped.
    if (udplen < 8) return;
    SeenDatagram d;
    d.outgoing = outgoing;
    char text[INET6_ADDRSTRLEN] = {};
    const bool v6 = (ip[0] >> 4) == 6;
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip + (v6 ? 8 : 12), text, sizeof(text));
    d.src = text;
    ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip + (v6 ? 24 : 16), text, sizeof(text));
    d.dst = text;
    // In IPv4, DF is bit 0x40 of header byte 6.
    d.dont_fragment = !v6 && (ip[6] & 0x40);
    d.sport = static_cast<uint16_t>(udp[0] << 8 | udp[1]);
    d.dport = static_cast<uint16_t>(udp[2] << 8 | udp[3]);
    bool ours = false;
    // A datagram is kept when either of its ports matches any entry of ports_; all other traffic
    // on the link is ignored.
    for (uint16_t p : ports_) ours |= p == d.sport || p == d.dport;
    if (!ours) return;
    const uint8_t* payload = udp + 8;
    size_t plen = udplen - 8;
    // An offload batch (gso type UDP_L4, with the ECN bit 0x80 masked off) is split every gso_size
    // bytes, and anything else is one datagram. For example, 2300 bytes with gso_size 1000 give
    // parts of 1000, 1000 and 300.
    size_t seg = (vh.gso_type & 0x7f) == kGsoUdpL4 && vh.gso_size ? vh.gso_size : plen;
    size_t off = 0;
    // The do/while records one datagram even when the payload is empty.
    do {
      SeenDatagram part = d;
      part.payload.assign(payload + off, payload + std::min(plen, off + seg));
      seen_.push_back(std::move(part));
      off += seg;
    } while (off < plen);
  };

  while (!stop_) {
    // The 50 ms poll timeout lets the loop notice stop_ soon after Stop sets it.
    if (!WaitFd(fd, POLLIN, 50)) continue;
    sockaddr_ll from{};
    socklen_t flen = sizeof(from);
    ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
    // A frame must hold at least the 10-byte vnet header and the 14-byte Ethernet header.
    if (n < static_cast<ssize_t>(kVnet + 14)) continue;
    VnetHeader vh;
    std::memcpy(&vh, buf.data(), kVnet);
    const bool outgoing = from.sll_pkttype == PACKET_OUTGOING;
    const uint8_t* eth = buf.data() + kVnet;
    size_t len = static_cast<size_t>(n) - kVnet;
    uint16_t ethertype = static_cast<uint16_t>(eth[12] << 8 | eth[13]);
    const uint8_t* ip = eth + 14;
    size_t iplen = len - 14;
    if (ethertype == ETH_P_IPV6) {
      // Only UDP directly after the fixed 40-byte IPv6 header is taken; extension headers are not
      // followed.
      if (iplen >= 40 && ip[6] == IPPROTO_UDP) take(outgoing, ip, ip + 40, iplen - 40, vh);
      continue;
    }
    if (ethertype != ETH_P_IP || iplen < 20 || ip[9] != IPPROTO_UDP) continue;
    size_t ihl = (ip[0] & 0x0f) * 4u;
    // The header's total length, capped by what was received, bounds the datagram, so link padding
    // is left out.
    size_t total = std::min<size_t>(iplen, static_cast<size_t>(ip[2] << 8 | ip[3]));
    if (total < ihl) continue;
    uint16_t frag = static_cast<uint16_t>(ip[6] << 8 | ip[7]);
    // MF is flag bit 0x2000, and the low 13 bits give the fragment offset in 8-byte units.
    bool more = frag & 0x2000;
    size_t offset = (frag & 0x1fff) * 8u;
    // An unfragmented datagram is taken at once, together with its own vnet header.
    if (!more && offset == 0) {
      take(outgoing, ip, ip + ihl, total - ihl, vh);
      continue;
    }
    uint32_t src, dst;
    std::memcpy(&src, ip + 12, 4);
    std::memcpy(&dst, ip + 16, 4);
    auto fkey = std::make_tuple(src, dst, static_cast<uint16_t>(ip[4] << 8 | ip[5]));
    Fragments& f = fragments[fkey];
    // A repeated offset replaces its earlier part.
    f.parts[offset].assign(ip + ihl, ip + total);
    // The last fragment fixes the total size: a fragment at offset 1480 carrying 520 bytes gives
    // 2000.
    if (!more) f.total = offset + (total - ihl);
    if (!f.total) continue;
    std::vector<uint8_t> whole;
    // Parts are joined in offset order only while they are contiguous; a gap stops the join, and
    // the entry stays to wait for more fragments.
    for (const auto& [at, part] : f.parts) {
      if (at != whole.size()) break;
      whole.insert(whole.end(), part.begin(), part.end());
    }
    if (whole.size() != f.total) continue;
    fragments.erase(fkey);
    // take reads only the addresses and flags, so the first 20 bytes of the current fragment's
    // header are enough, even when it carries options.
    std::vector<uint8_t> head(ip, ip + 20);
    head[6] = head[7] = 0;  // the whole datagram, not a fragment
    // A zeroed vnet header makes take keep the reassembled payload as one datagram.
    take(outgoing, head.data(), whole.data(), whole.size(), VnetHeader{});
  }
  ::close(fd);
}

std::string InNamespace(const std::string& ns, const std::function<void()>& fn) {
  std::string error;
  // The lambda captures by reference; the join before return keeps error and fn alive while it
  // runs. If entering the namespace fails, fn is skipped and the error text is returned.
  std::thread t([&] {
    if (EnterNs(ns, error)) fn();
  });
  t.join();
  return error;
}

TransferResult TcpTransfer(const std::string& from_ns, const std::string& to_ns, const std::string& to_addr, uint16_t port,
                           size_t bytes) {
  TransferResult result;
  std::vector<uint8_t> data(bytes);
  std::mt19937_64 rng(std::random_device{}());
  // The data is filled 8 bytes at a time, so a tail of bytes % 8 stays zero; for example, 20 bytes
  // leave the last 4 zero.
  for (size_t i = 0; i + 8 <= bytes; i += 8) {
    uint64_t v = rng();
    std::memcpy(&data[i], &v, 8);
  }
  {
    Digest d;
    d.Update(data.data(), data.size());
    result.sent_digest = d.Final();
  }
  // Any colon in the address picks IPv6.
  bool v6 = to_addr.find(':') != std::string::npos;
  sockaddr_storage addr{};
  socklen_t alen;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    inet_pton(AF_INET6, to_addr.c_str(), &a->sin6_addr);
    alen = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    inet_pton(AF_INET, to_addr.c_str(), &a->sin_addr);
    alen = sizeof(*a);
  }

  // These flags let the client connect as soon as the server listens, or stop waiting once the
  // server has failed.
  std::atomic<bool> listening{false}, server_failed{false};
  std::string server_error, client_error;
  std::vector<uint8_t> received_digest;
  std::thread server([&] {
    auto fail = [&](const std::string& e) {
      server_error = e;
      server_failed = true;
    };
    // fail re-stores the text that EnterNs wrote and sets server_failed, which ends the client's
    // wait.
    if (!EnterNs(to_ns, server_error)) return fail(server_error);
    int ls = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (::bind(ls, reinterpret_cast<sockaddr*>(&addr), alen) < 0 || ::listen(ls, 1) < 0) {
      fail(std::string("server bind/listen: ") + std::strerror(errno));
      ::close(ls);
      return;
    }
    listening = true;
    // A 20 s bound on accept and on each read keeps a broken tunnel from hanging the test.
    if (!WaitFd(ls, POLLIN, 20000)) {
      fail("server: no connection within 20 s");
      ::close(ls);
      return;
    }
    int c = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    // The listening socket is already closed, so exactly one connection is served.
    if (c < 0) return fail(std::string("accept: ") + std::strerror(errno));
    Digest d;
    std::vector<uint8_t> buf(1 << 16);
    for (;;) {
      if (!WaitFd(c, POLLIN, 20000)) {
        fail("server: stalled for 20 s");
        break;
      }
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        fail(std::string("recv: ") + std::strerror(errno));
        break;
      }
      // A read of 0 means the client shut down its write side, which marks the end of the data.
      if (n == 0) break;
      d.Update(buf.data(), static_cast<size_t>(n));
    }
    ::close(c);
    // A partial digest is stored even after a failure; the error text is what makes ok false.
    received_digest = d.Final();
  });

  std::thread client([&] {
    if (!EnterNs(from_ns, client_error)) return;
    // The client waits up to 2 s (200 × 10 ms) for the server to listen, then tries to connect
    // regardless.
    for (int i = 0; i < 200 && !listening && !server_failed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int s = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With this timeout, a send blocked for 20 s fails instead of hanging.
    timeval tv{20, 0};
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), alen) < 0) {
      client_error = std::string("connect: ") + std::strerror(errno);
      ::close(s);
      return;
    }
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = ::send(s, data.data() + off, std::min<size_t>(data.size() - off, 1 << 16), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        client_error = std::string("send: ") + std::strerror(errno);
        break;
      }
      off += static_cast<size_t>(n);
    }
    ::shutdown(s, SHUT_WR);
    // Wait for the server to finish reading before closing.
    char b;
    if (WaitFd(s, POLLIN, 20000)) (void)!::recv(s, &b, 1, 0);
    ::close(s);
  });
  // Both threads are joined before the locals they captured go out of scope.
  client.join();
  server.join();
  result.received_digest = received_digest;
  // Both errors are kept, client first, joined by "; ".
  result.error = client_error.empty() ? server_error : client_error + (server_error.empty() ? "" : "; " + server_error);
  result.ok = result.error.empty() && result.received_digest == result.sent_digest;
  // When no transport error occurred, a digest mismatch becomes the reported error.
  if (result.error.empty() && !result.ok) result.error = "digests differ";
  return result;
}

}  // namespace netns
