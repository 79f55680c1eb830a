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

namespace vless::core {

namespace {

uint32_t V4(const base::IpAddr& ip) { return packet::Load32(ip.bytes.data()); }
base::IpAddr FromV4(uint32_t v) {
  uint8_t b[4];
  packet::Store32(b, v);
  return base::IpAddr::FromBytes(b, 4);
}

// A flow port is given to a new flow only after this long without packets.
constexpr std::chrono::minutes kIdleReuse{2};

}  // namespace

base::Result<std::unique_ptr<SystemStack>> SystemStack::Start(int tun_fd, const base::IpAddr& self, const base::IpAddr& peer,
                                                            Handlers handlers) {
  std::unique_ptr<SystemStack> s(new SystemStack());
  s->tun_ = tun_fd;
  s->self_ = V4(self);
  s->peer_ = V4(peer);
  s->handlers_ = std::move(handlers);
  s->entries_.resize(kPorts);
  s->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(s->listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(s->self_);
  socklen_t len = sizeof sin;
  if (::bind(s->listener_, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(s->listener_, 1024) != 0 ||
      ::getsockname(s->listener_, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    int e = errno;
    return base::Errorf("TUN stack listener on %s: %s", self.String(), platform::ErrnoText(e));
  }
  s->listen_port_ = ntohs(sin.sin_port);
  s->stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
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
  if (listener_ >= 0) ::close(listener_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

uint16_t SystemStack::PortFor(uint32_t s, uint16_t sp, uint32_t d, uint16_t dp) {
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
      if (errno != EAGAIN && errno != EINTR) return;
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
      if (fds[1].revents) return;
      continue;
    }
    packet::IPv4 p;
    if (!packet::Parse({buf.data(), static_cast<size_t>(n)}, p)) continue;
    if (p.proto == packet::kTCP) {
      uint32_t src = p.src(), dst = p.dst();
      uint16_t sport = p.sport(), dport = p.dport();
      if (src == self_ && sport == listen_port_ && dst == peer_) {
        // The listener's side of a flow: back to the system as the original destination.
        Entry e;
        {
          std::lock_guard lock(mu_);
          if (dport < kFirstPort || dport - kFirstPort >= kPorts) continue;
          e = entries_[dport - kFirstPort];
          if (!e.live) continue;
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
        packet::Rewrite(p, peer_, port, self_, listen_port_);
      }
      (void)!::write(tun_, p.data, p.len);
    } else {
      Flow f{FromV4(p.src()), FromV4(p.dst()), p.sport(), p.dport()};
      size_t ulen = packet::Load16(p.l4 + 4);
      if (ulen < 8 || ulen > p.l4_len) continue;
      handlers_.udp(f, std::vector<uint8_t>(p.l4 + 8, p.l4 + ulen));
    }
  }
}

void SystemStack::AcceptLoop() {
  pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    uint16_t port = ntohs(peer.sin_port);
    Entry e;
    {
      std::lock_guard lock(mu_);
      if (ntohl(peer.sin_addr.s_addr) == peer_ && port >= kFirstPort && port - kFirstPort < kPorts) e = entries_[port - kFirstPort];
    }
    if (!e.live) {
      ::close(fd);
      continue;
    }
    handlers_.tcp(fd, Flow{FromV4(e.s), FromV4(e.d), e.sp, e.dp});
  }
}

void SystemStack::ReplyUDP(const Flow& flow, std::span<const uint8_t> payload) {
  auto pkt = packet::BuildUDP(V4(flow.dst), flow.dport, V4(flow.src), flow.sport, payload);
  (void)!::write(tun_, pkt.data(), pkt.size());
}

}  // namespace vless::core
