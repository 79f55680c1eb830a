#include "device/linux_bind.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace device {

namespace {

base::Error SysErr(const char* what, int err = errno) { return base::Errorf("%s: %s", what, std::strerror(err)); }

constexpr int kSocketBuffer = 7 << 20;

void GrowBuffers(int fd) {
  // Forced sizes need CAP_NET_ADMIN; fall back to the limited ones.
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kSocketBuffer, sizeof(kSocketBuffer)) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSocketBuffer, sizeof(kSocketBuffer));
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &kSocketBuffer, sizeof(kSocketBuffer)) < 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSocketBuffer, sizeof(kSocketBuffer));
}

// Opens and binds one socket; answers the fd or the errno.
int OpenSocket(int family, uint16_t port, int& err) {
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  GrowBuffers(fd);
  // Each datagram tells the local address it came to, which replies to its sender leave from.
  int one = 1;
  if (family == AF_INET) ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
  else ::setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
  int rc;
  if (family == AF_INET) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one));
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }
  if (rc < 0) {
    err = errno;
    ::close(fd);
    return -1;
  }
  return fd;
}

uint16_t BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Segmented sends: at most this many datagrams and bytes in one (the kernel's limits are 64
// segments and the largest IP payload).
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65507;

// Control data of a received message (GRO segment size, local address) and of a sent one
// (segment size, source address).
constexpr size_t kRecvCtrl = CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(in6_pktinfo));
constexpr size_t kSendCtrl = CMSG_SPACE(sizeof(uint16_t)) + CMSG_SPACE(sizeof(in6_pktinfo));

// The local address (and interface) a received message came to, noted in `from`.
void NoteLocalAddress(const cmsghdr* c, Endpoint& from) {
  if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
    in_pktinfo pi;
    std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
    from.SetSrc(base::IpAddr::V4(reinterpret_cast<const uint8_t*>(&pi.ipi_spec_dst)), static_cast<uint32_t>(pi.ipi_ifindex));
  } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
    in6_pktinfo pi;
    std::memcpy(&pi, CMSG_DATA(c), sizeof(pi));
    from.SetSrc(base::IpAddr::V6(reinterpret_cast<const uint8_t*>(&pi.ipi6_addr)), pi.ipi6_ifindex);
  }
}

// Writes a sent message's control data (a segment size when `segment` is not 0, `to`'s source
// when it has one) into ctrl (kSendCtrl bytes); answers its length.
size_t SendControl(uint8_t* ctrl, size_t segment, const Endpoint& to) {
  std::memset(ctrl, 0, kSendCtrl);
  size_t len = 0;
  if (segment) {
    auto* c = reinterpret_cast<cmsghdr*>(ctrl);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    auto size = static_cast<uint16_t>(segment);
    std::memcpy(CMSG_DATA(c), &size, sizeof(size));
    len += CMSG_SPACE(sizeof(uint16_t));
  }
  if (to.has_src()) {
    auto* c = reinterpret_cast<cmsghdr*>(ctrl + len);
    base::IpAddr src = to.src();
    if (to.family() == Family::kV4) {
      // The interface as well, as the kernel's own sends do: the datagram leaves where its peer
      // was heard.
      in_pktinfo pi{};
      pi.ipi_ifindex = static_cast<int>(to.src_ifindex());
      std::memcpy(&pi.ipi_spec_dst, src.bytes.data(), 4);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(pi));
      std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
      len += CMSG_SPACE(sizeof(pi));
    } else {
      // The interface only for a link-local source; otherwise the destination's scope decides.
      in6_pktinfo pi{};
      std::memcpy(&pi.ipi6_addr, src.bytes.data(), 16);
      if (src.bytes[0] == 0xfe && (src.bytes[1] & 0xc0) == 0x80) pi.ipi6_ifindex = to.src_ifindex();
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(pi));
      std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
      len += CMSG_SPACE(sizeof(pi));
    }
  }
  return len;
}

}  // namespace

// Where GRO receives land: kMsgs slots of the largest datagram, mapped once and touched only as far
// as data arrives; and what of the last recvmmsg is still to be handed out.
struct LinuxBind::RecvArea {
  static constexpr size_t kMsgs = 16;
  static constexpr size_t kSlot = 65536;
  uint8_t* mem = nullptr;
  mmsghdr msgs[kMsgs];
  iovec iovs[kMsgs];
  sockaddr_storage addrs[kMsgs];
  alignas(cmsghdr) uint8_t ctrl[kMsgs][kRecvCtrl];
  Endpoint from[kMsgs];
  size_t len[kMsgs] = {};
  size_t seg[kMsgs] = {};
  size_t count = 0, msg = 0, off = 0;  // received messages, the next one to cut, offset in it
  bool drained = false;                // the last receive found fewer messages than it had room for

  RecvArea() {
    void* m = ::mmap(nullptr, kMsgs * kSlot, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m != MAP_FAILED) mem = static_cast<uint8_t*>(m);
  }
  ~RecvArea() {
    if (mem) ::munmap(mem, kMsgs * kSlot);
  }
  RecvArea(const RecvArea&) = delete;
  RecvArea& operator=(const RecvArea&) = delete;
};

LinuxBind::LinuxBind() = default;
LinuxBind::LinuxBind(Offloads offloads) : offloads_(offloads) {}
LinuxBind::~LinuxBind() { Close(); }

void LinuxBind::CloseFds() {
  if (v4_.fd >= 0) ::close(v4_.fd);
  if (v6_.fd >= 0) ::close(v6_.fd);
  if (event_fd_ >= 0) ::close(event_fd_);
  v4_.fd = v6_.fd = event_fd_ = -1;
  v4_.rx.reset();
  v6_.rx.reset();
}

void LinuxBind::EnableOffloads(Sock& s) {
  int zero = 0, one = 1;
  s.gso_too_big = SIZE_MAX;
  s.gso = offloads_.gso && ::setsockopt(s.fd, SOL_UDP, UDP_SEGMENT, &zero, sizeof(zero)) == 0;
  s.gro = false;
  if (offloads_.gro && ::setsockopt(s.fd, SOL_UDP, UDP_GRO, &one, sizeof(one)) == 0) {
    s.rx = std::make_unique<RecvArea>();
    s.gro = s.rx->mem != nullptr;
    if (!s.gro) {
      ::setsockopt(s.fd, SOL_UDP, UDP_GRO, &zero, sizeof(zero));
      s.rx.reset();
    }
  }
}

base::Result<uint16_t> LinuxBind::Open(uint16_t port, std::vector<ReceiveFunc>& receivers) {
  std::unique_lock lk(mu_);
  if (!closed_) return base::errors::New("bind already open");
  int v4 = -1, v6 = -1;
  int err4 = 0, err6 = 0;
  // With port 0 the kernel picks the IPv4 port; IPv6 must then get the same one, so retry on a clash.
  for (int attempt = 0; attempt < 100; ++attempt) {
    v4 = OpenSocket(AF_INET, port, err4);
    if (v4 < 0 && err4 != EAFNOSUPPORT) return SysErr("listen on IPv4", err4);
    uint16_t actual = v4 >= 0 ? BoundPort(v4) : port;
    v6 = OpenSocket(AF_INET6, actual, err6);
    if (v6 < 0 && err6 == EADDRINUSE && port == 0 && v4 >= 0) {
      ::close(v4);
      continue;
    }
    if (v6 < 0 && err6 != EAFNOSUPPORT && err6 != EADDRNOTAVAIL) {
      if (v4 >= 0) ::close(v4);
      return SysErr("listen on IPv6", err6);
    }
    break;
  }
  if (v4 < 0 && v6 < 0) return base::errors::New("no address family is available");
  event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_fd_ < 0) {
    if (v4 >= 0) ::close(v4);
    if (v6 >= 0) ::close(v6);
    return SysErr("eventfd");
  }
  v4_.fd = v4;
  v6_.fd = v6;
  for (Sock* s : {&v4_, &v6_})
    if (s->fd >= 0) EnableOffloads(*s);
  closed_ = false;
  {
    std::lock_guard sk(settings_mu_);
    for (Family f : {Family::kV4, Family::kV6}) {
      if (SockFor(f).fd < 0) continue;
      if (mark_ && ::setsockopt(SockFor(f).fd, SOL_SOCKET, SO_MARK, &mark_, sizeof(mark_)) < 0) {
        auto e = SysErr("set fwmark");
        closed_ = true;
        CloseFds();
        return e;
      }
      if (auto r = ApplyInterface(f); !r.ok()) {
        closed_ = true;
        CloseFds();
        return r.error();
      }
    }
  }
  receivers.clear();
  for (Sock* s : {&v4_, &v6_}) {
    if (s->fd < 0) continue;
    receivers.push_back([this, s](std::span<Datagram> d) { return Receive(*s, d); });
  }
  return BoundPort(v4 >= 0 ? v4 : v6);
}

void LinuxBind::Close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(event_fd_, &one, sizeof(one));
  std::unique_lock lk(mu_);
  CloseFds();
}

base::Result<size_t> LinuxBind::Receive(Sock& s, std::span<Datagram> dgrams) {
  std::shared_lock lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) return base::errors::New("bind closed");
  if (!s.gro) return ReceivePlain(s.fd, dgrams);
  RecvArea& a = *s.rx;
  size_t n = 0;
  for (;;) {
    // Hand out what is left of the last receive, a datagram per segment.
    while (a.msg < a.count && n < dgrams.size()) {
      size_t len = std::min(a.seg[a.msg], a.len[a.msg] - a.off);
      Datagram& d = dgrams[n];
      if (len > 0 && len <= kBufferSize - d.off) {
        std::memcpy(d.buf + d.off, a.mem + a.msg * RecvArea::kSlot + a.off, len);
        d.len = len;
        d.from = a.from[a.msg];
        ++n;
      }
      a.off += len;
      if (a.off >= a.len[a.msg] || len == 0) {
        ++a.msg;
        a.off = 0;
      }
    }
    // A receive that came back short emptied the socket: hand that out before asking again.
    if (n == dgrams.size() || (n && a.drained)) return n;
    if (closed_.load(std::memory_order_relaxed)) return base::errors::New("bind closed");
    if (a.drained && n == 0) {
      // The last receive emptied the socket: wait (at once when more came) rather than read in vain.
      if (auto w = WaitReadable(s.fd); !w.ok()) return w.error();
      a.drained = false;
    }
    for (size_t i = 0; i < RecvArea::kMsgs; ++i) {
      a.iovs[i] = {a.mem + i * RecvArea::kSlot, RecvArea::kSlot};
      std::memset(&a.msgs[i], 0, sizeof(a.msgs[i]));
      a.msgs[i].msg_hdr.msg_iov = &a.iovs[i];
      a.msgs[i].msg_hdr.msg_iovlen = 1;
      a.msgs[i].msg_hdr.msg_name = &a.addrs[i];
      a.msgs[i].msg_hdr.msg_namelen = sizeof(a.addrs[i]);
      a.msgs[i].msg_hdr.msg_control = a.ctrl[i];
      a.msgs[i].msg_hdr.msg_controllen = sizeof(a.ctrl[i]);
    }
    int r = ::recvmmsg(s.fd, a.msgs, RecvArea::kMsgs, MSG_DONTWAIT, nullptr);
    a.drained = r < static_cast<int>(RecvArea::kMsgs);
    if (r > 0) {
      a.count = static_cast<size_t>(r);
      a.msg = a.off = 0;
      for (size_t i = 0; i < a.count; ++i) {
        msghdr& h = a.msgs[i].msg_hdr;
        a.len[i] = (h.msg_flags & MSG_TRUNC) ? 0 : a.msgs[i].msg_len;
        a.seg[i] = a.len[i];
        a.from[i] = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&a.addrs[i]), h.msg_namelen);
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
          if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
            int size = 0;
            std::memcpy(&size, CMSG_DATA(c), sizeof(size));
            if (size > 0) a.seg[i] = static_cast<size_t>(size);
          } else {
            NoteLocalAddress(c, a.from[i]);
          }
        }
      }
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // Errors queued on the socket (ICMP unreachable and the like) are not fatal.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return SysErr("recvmmsg");
    }
    if (n) return n;
    if (auto w = WaitReadable(s.fd); !w.ok()) return w.error();
    a.drained = false;
  }
}

base::Result<size_t> LinuxBind::ReceivePlain(int fd, std::span<Datagram> dgrams) {
  constexpr size_t kMax = kBatch;
  size_t want = dgrams.size() < kMax ? dgrams.size() : kMax;
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  sockaddr_storage addrs[kMax];
  alignas(cmsghdr) uint8_t ctrl[kMax][kRecvCtrl];
  for (;;) {
    for (size_t i = 0; i < want; ++i) {
      iovs[i].iov_base = dgrams[i].buf + dgrams[i].off;
      iovs[i].iov_len = kBufferSize - dgrams[i].off;
      std::memset(&msgs[i], 0, sizeof(msgs[i]));
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(addrs[i]);
      msgs[i].msg_hdr.msg_control = ctrl[i];
      msgs[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
    }
    if (closed_.load(std::memory_order_relaxed)) return base::errors::New("bind closed");
    int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(want), MSG_DONTWAIT, nullptr);
    if (n > 0) {
      for (int i = 0; i < n; ++i) {
        msghdr& h = msgs[i].msg_hdr;
        dgrams[i].len = msgs[i].msg_len;
        dgrams[i].from = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&addrs[i]), h.msg_namelen);
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) NoteLocalAddress(c, dgrams[i].from);
      }
      return static_cast<size_t>(n);
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
      return SysErr("recvmmsg");
    }
    if (auto w = WaitReadable(fd); !w.ok()) return w.error();
  }
}

base::Result<void> LinuxBind::WaitReadable(int fd) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {event_fd_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0 && errno != EINTR) return SysErr("poll");
  if (fds[1].revents) return base::errors::New("bind closed");
  return {};
}

base::Result<void> LinuxBind::Send(std::span<const Bytes> bufs, Endpoint& to) {
  if (bufs.empty()) return {};
  if (!to.valid()) return base::errors::New("invalid endpoint");
  std::shared_lock lk(mu_);
  if (closed_.load(std::memory_order_relaxed)) return base::errors::New("bind closed");
  Sock& s = SockFor(to.family());
  if (s.blackhole.load(std::memory_order_relaxed)) return {};
  if (s.fd < 0) return base::Errorf("no socket for the address family of %s", to.ToString());
  // A source heard on another interface than the one the socket is bound to cannot be used.
  const uint32_t bound = s.ifindex.load(std::memory_order_relaxed);
  if (to.has_src() && bound != 0 && to.src_ifindex() != bound) to.ClearSrc();
  constexpr size_t kMax = kBatch;
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  size_t first[kMax + 1];  // index in bufs of each message's first datagram
  alignas(cmsghdr) uint8_t ctrl[kMax][kSendCtrl];
  size_t done = 0;
  while (done < bufs.size()) {
    // Up to kMax datagrams into messages: a run of datagrams of one size (the last may be
    // shorter) becomes one segmented message.
    bool gso = s.gso.load(std::memory_order_relaxed);
    size_t too_big = s.gso_too_big.load(std::memory_order_relaxed);
    size_t end = std::min(bufs.size(), done + kMax);
    size_t nmsg = 0;
    for (size_t i = done; i < end;) {
      size_t size = bufs[i].size();
      size_t j = i + 1, total = size;
      if (gso && size > 0 && size < too_big) {
        while (j < end && j - i < kMaxSegments && bufs[j].size() <= size && bufs[j].size() > 0 &&
               total + bufs[j].size() <= kMaxSegmentedBytes) {
          total += bufs[j].size();
          if (bufs[j++].size() < size) break;
        }
      }
      for (size_t k = i; k < j; ++k) iovs[k - done] = {const_cast<uint8_t*>(bufs[k].data()), bufs[k].size()};
      mmsghdr& m = msgs[nmsg];
      std::memset(&m, 0, sizeof(m));
      m.msg_hdr.msg_iov = &iovs[i - done];
      m.msg_hdr.msg_iovlen = j - i;
      m.msg_hdr.msg_name = const_cast<sockaddr*>(to.sa());
      m.msg_hdr.msg_namelen = to.sa_len();
      if (size_t clen = SendControl(ctrl[nmsg], j - i > 1 ? size : 0, to)) {
        m.msg_hdr.msg_control = ctrl[nmsg];
        m.msg_hdr.msg_controllen = clen;
      }
      first[nmsg++] = i;
      i = j;
    }
    first[nmsg] = end;
    size_t sent = 0;
    while (sent < nmsg) {
      int r = ::sendmmsg(s.fd, msgs + sent, static_cast<unsigned>(nmsg - sent), MSG_DONTWAIT);
      if (r > 0) {
        sent += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)) {
        pollfd fds[2] = {{s.fd, POLLOUT, 0}, {event_fd_, POLLIN, 0}};
        if (::poll(fds, 2, 1000) <= 0 || fds[1].revents) return base::errors::New("send timed out");
        continue;
      }
      if (r < 0 && to.has_src() && (errno == EINVAL || errno == ENETUNREACH || errno == ENODEV)) {
        // The source address is gone, or its interface is down or gone: the kernel chooses from
        // now on, until the peer is heard again.
        to.ClearSrc();
        break;
      }
      const bool segmented = msgs[sent].msg_hdr.msg_iovlen > 1;
      if (r < 0 && segmented && (errno == EIO || errno == EMSGSIZE || errno == EINVAL)) {
        if (errno == EIO) {
          // The route's device cannot take segmented sends (no checksum offload): send datagram
          // by datagram from now on.
          s.gso = false;
        } else {
          // Segments must fit the path's MTU unfragmented (a whole datagram may be fragmented):
          // datagrams of this size and larger go one by one.
          size_t size = bufs[first[sent]].size();
          size_t cur = s.gso_too_big.load(std::memory_order_relaxed);
          while (size < cur && !s.gso_too_big.compare_exchange_weak(cur, size, std::memory_order_relaxed)) {
          }
        }
        break;
      }
      return SysErr("sendmmsg");
    }
    done = first[sent];
  }
  return {};
}

base::Result<void> LinuxBind::SetMark(uint32_t mark) {
  std::shared_lock lk(mu_);
  std::lock_guard sk(settings_mu_);
  mark_ = mark;
  for (Family f : {Family::kV4, Family::kV6}) {
    int fd = SockFor(f).fd;
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof(mark)) < 0) return SysErr("set fwmark");
  }
  return {};
}

base::Result<void> LinuxBind::ApplyInterface(Family f) {
  Sock& s = SockFor(f);
  if (s.fd < 0) return {};
  const uint32_t ifindex = s.ifindex.load(std::memory_order_relaxed);
  int idx = static_cast<int>(ifindex);
  if (::setsockopt(s.fd, SOL_SOCKET, SO_BINDTOIFINDEX, &idx, sizeof(idx)) == 0) return {};
  // Kernels before 5.0 know only the name form.
  char name[IF_NAMESIZE] = {};
  if (idx && !if_indextoname(ifindex, name)) return SysErr("interface index to name");
  if (::setsockopt(s.fd, SOL_SOCKET, SO_BINDTODEVICE, name, static_cast<socklen_t>(std::strlen(name))) < 0)
    return SysErr("bind socket to interface");
  return {};
}

base::Result<void> LinuxBind::BindToInterface(Family family, uint32_t ifindex, bool blackhole) {
  if (family != Family::kV4 && family != Family::kV6) return base::errors::New("invalid address family");
  std::shared_lock lk(mu_);
  std::lock_guard sk(settings_mu_);
  Sock& s = SockFor(family);
  s.ifindex = ifindex;
  s.blackhole = blackhole;
  return ApplyInterface(family);
}

}  // namespace device
