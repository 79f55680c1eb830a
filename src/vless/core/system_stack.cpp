/*
 * Runs two threads over a TUN device. ReadLoop rewrites TCP packets between the system's flows and
 * the core's local listeners and writes them back, and it hands UDP payloads to the udp handler.
 * AcceptLoop accepts the redirected connections and passes each one, with its original flow, to
 * the tcp handler. The port table under mu_ links the two threads: ReadLoop assigns a flow port,
 * and an accepted connection's source port indexes it. The destructor writes an eventfd to stop
 * both loops before the listeners close.
 */
#include "vless/core/system_stack.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/format.h"
#include "platform/files.h"
#include "vless/core/packet.h"
#include "vless/core/stream.h"

namespace vless::core {

namespace {

// A flow port is given to a new flow only after this long without packets.
constexpr std::chrono::minutes kIdleReuse{2};

// A listener on `self` (scoped to `ifindex` when link-local IPv6); its port in *port.
base::Result<int> Listen(const base::IpAddr& self, uint32_t ifindex, uint16_t* port) {
  SockAddr sa = ToSockAddr(self, 0);
  // A link-local IPv6 address binds only with the interface's scope id.
  if (self.Is6()) reinterpret_cast<sockaddr_in6*>(&sa.ss)->sin6_scope_id = ifindex;
  int fd = ::socket(self.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sa.len;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa.ss), &len) != 0) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return base::Errorf("TUN stack listener on %s: %s", self.String(), platform::ErrnoText(e));
  }
  (void)FromSockAddr(sa.ss, port);
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<SystemStack>> SystemStack::Start(int tun_fd, uint32_t ifindex, Pair v4, Pair v6, Handlers handlers) {
  std::unique_ptr<SystemStack> s(new SystemStack());
  s->tun_ = tun_fd;
  s->v4_ = v4;
  s->v6_ = v6;
  s->handlers_ = std::move(handlers);
  s->entries_.resize(kPorts);
  auto l4 = Listen(v4.self, ifindex, &s->port4_);
  if (!l4) return l4.error();
  s->listener4_ = *l4;
  if (v6.self.IsValid()) {
    auto l6 = Listen(v6.self, ifindex, &s->port6_);
    if (!l6) return l6.error();
    s->listener6_ = *l6;
  }
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // The threads start last, after every field they read is set. They hold a raw pointer, so the
  // destructor joins them before the members go away.
  s->reader_ = std::thread([p = s.get()] { p->ReadLoop(); });
  s->acceptor_ = std::thread([p = s.get()] { p->AcceptLoop(); });
  return s;
}

SystemStack::~SystemStack() {
  if (stop_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
  }
  if (reader_.joinable()) reader_.join();
  if (acceptor_.joinable()) acceptor_.join();
  for (int fd : {listener4_, listener6_, stop_fd_})
    if (fd >= 0) ::close(fd);
}

const SystemStack::Pair* SystemStack::PairOf(int version) const {
  if (version == 4) return &v4_;
  return listener6_ >= 0 ? &v6_ : nullptr;
}

// Called with mu_ held. A known flow keeps its port and refreshes its time. A new flow takes the
// next slot round-robin, skipping slots used within kIdleReuse and evicting the mapping of an idle
// slot. Slot 0 is port 10000, and slot 49999 is port 59999.
uint16_t SystemStack::PortFor(const base::IpAddr& s, uint16_t sp, const base::IpAddr& d, uint16_t dp) {
  auto now = std::chrono::steady_clock::now();
  auto key = std::make_tuple(s, sp, d, dp);
  if (auto it = ports_.find(key); it != ports_.end()) {
    entries_[it->second - kFirstPort].used = now;
    return it->second;
  }
  for (uint32_t tries = 0; tries < kPorts; ++tries) {
    uint16_t i = next_;
    next_ = static_cast<uint16_t>((next_ + 1) % kPorts);
    Entry& e = entries_[i];
    if (e.live && now - e.used < kIdleReuse) continue;
    if (e.live) ports_.erase(std::make_tuple(e.s, e.sp, e.d, e.dp));
    e = Entry{s, d, sp, dp, now, true};
    uint16_t port = static_cast<uint16_t>(kFirstPort + i);
    ports_[key] = port;
    return port;
  }
  return 0;  // every port busy: the packet is dropped
}

void SystemStack::ReadLoop() {
  std::vector<uint8_t> buf(65536);
  pollfd fds[2] = {{tun_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    ssize_t n = ::read(tun_, buf.data(), buf.size());
    if (n < 0) {
      // On EAGAIN the thread waits in poll on the TUN fd and the stop eventfd, so the destructor's
      // write ends the loop.
      if (errno != EAGAIN && errno != EINTR) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      continue;
    }
    packet::IpPacket p;
    if (!packet::Parse({buf.data(), static_cast<size_t>(n)}, p)) continue;
    const Pair* pair = PairOf(p.version);
    if (!pair) continue;
    base::IpAddr src = p.src(), dst = p.dst();
    if (p.proto == packet::kTCP) {
      uint16_t sport = p.sport(), dport = p.dport();
      uint16_t listen_port = p.version == 4 ? port4_ : port6_;
      // Packets from the listener to the peer address are answers. Every other TCP packet is
      // system traffic to redirect.
      if (src == pair->self && sport == listen_port && dst == pair->peer) {
        // The listener's side of a flow: back to the system as the original destination.
        Entry e;
        {
          std::lock_guard lock(mu_);
          if (dport < kFirstPort || dport - kFirstPort >= kPorts) continue;
          e = entries_[dport - kFirstPort];
          // Both families share the ports, so a slot holding a flow of the other family is
          // skipped.
          if (!e.live || e.s.Size() != p.addr_len()) continue;
          entries_[dport - kFirstPort].used = std::chrono::steady_clock::now();
        }
        packet::Rewrite(p, e.d, e.dp, e.s, e.sp);
      } else {
        uint16_t port;
        {
          std::lock_guard lock(mu_);
          port = PortFor(src, sport, dst, dport);
        }
        if (port == 0) continue;
        packet::Rewrite(p, pair->peer, port, pair->self, listen_port);
      }
      (void)!::write(tun_, p.data, p.len);
    } else {
      Flow f{src, dst, p.sport(), p.dport()};
      size_t ulen = packet::Load16(p.l4 + 4);
      // The UDP length field bounds the payload. A length under 8, or one past the transport
      // bytes, is dropped.
      if (ulen < 8 || ulen > p.l4_len) continue;
      handlers_.udp(f, std::vector<uint8_t>(p.l4 + 8, p.l4 + ulen));
    }
  }
}

void SystemStack::AcceptLoop() {
  pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {listener4_, POLLIN, 0}, {listener6_, POLLIN, 0}};
  nfds_t count = listener6_ >= 0 ? 3 : 2;
  for (;;) {
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) return;
    for (nfds_t i = 1; i < count; ++i) {
      if (!fds[i].revents) continue;
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(fds[i].fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      uint16_t port = 0;
      base::IpAddr from = FromSockAddr(ss, &port);
      const Pair& pair = i == 1 ? v4_ : v6_;
      Entry e;
      {
        std::lock_guard lock(mu_);
        // Only a connection from the pair's peer address with an in-range port maps to a slot.
        // Anything else leaves e not live, and the connection is closed.
        if (from == pair.peer && port >= kFirstPort && port - kFirstPort < kPorts) e = entries_[port - kFirstPort];
      }
      if (!e.live || e.s.Size() != pair.self.Size()) {
        ::close(fd);
        continue;
      }
      handlers_.tcp(fd, Flow{e.s, e.d, e.sp, e.dp});
    }
  }
}

void SystemStack::ReplyUDP(const Flow& flow, std::span<const uint8_t> payload) {
  // Swapping the flow's ends sends the reply from the original destination back to the sender.
  auto pkt = packet::BuildUDP(flow.dst, flow.dport, flow.src, flow.sport, payload);
  if (!pkt.empty()) (void)!::write(tun_, pkt.data(), pkt.size());
}

}  // namespace vless::core
