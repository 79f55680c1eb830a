/*
 * Implements the device's UDP bind on Winsock with two non-blocking sockets, IPv4 and IPv6, on the
 * same port, each with its own readiness event. Open creates the pair and returns one receive
 * function per socket. A receiver holds mu_ shared while it waits on its socket's event and on the
 * shared closing event. Close sets the closing event before taking mu_ exclusively to close the
 * sockets. Send picks the socket by the endpoint's family. Per-family interface and blackhole
 * settings are kept under settings_mu_ and applied to a socket whenever one is open.
 */
#include "device/windows_bind.h"

#include <ws2tcpip.h>
#include <mstcpip.h>

#include <cstring>

#include "base/format.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace device {

namespace {

bool StartWinsock() {
  // Winsock is started once per process; every later call returns the first result.
  static const bool ok = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ok;
}

std::string WsaText(int code) {
  char buf[256] = {};
  // FormatMessageA returns 0 on failure, which leaves the text empty and falls back to "Winsock
  // error N". Trailing newlines, carriage returns and periods are trimmed so the text fits in
  // "what: text".
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, static_cast<DWORD>(code),
                           MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), buf, sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text.empty() ? "Winsock error " + std::to_string(code) : text;
}

// The default argument is evaluated at each call, so Failed must be called before any other
// Winsock call can replace the last error.
base::Error Failed(const char* what, int code = WSAGetLastError()) { return base::Errorf("%s: %s", what, WsaText(code)); }

// A UDP socket bound to `port` on the family's any-address; non-blocking, its readiness on `event`.
base::Result<SOCKET> OpenSocket(int family, uint16_t port, WSAEVENT event) {
  SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return Failed("socket");
  auto fail = [&](const char* what) {
    base::Error e = Failed(what);
    closesocket(s);
    return e;
  };
  // An ICMP port-unreachable answer would otherwise fail the next receive with WSAECONNRESET.
  BOOL off = FALSE;
  DWORD returned = 0;
  WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &returned, nullptr, nullptr);
  // The 7 << 20 (7 MiB) buffer size is requested with its result unchecked.
  int size = 7 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
  setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
  sockaddr_storage addr{};
  int len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    len = sizeof(sockaddr_in);
  } else {
    // IPV6_V6ONLY keeps the IPv6 socket off IPv4, so the IPv4 socket can own the same port number.
    DWORD v6only = 1;
    setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&v6only), sizeof v6only);
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) return fail("bind");
  if (WSAEventSelect(s, event, FD_READ) != 0) return fail("WSAEventSelect");
  return s;
}

uint16_t LocalPort(SOCKET s) {
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&addr), len).port();
}

}  // namespace

WinsockBind::WinsockBind() {
  StartWinsock();
  v4_.readable = WSACreateEvent();
  v6_.readable = WSACreateEvent();
  closing_ = WSACreateEvent();
}

WinsockBind::~WinsockBind() {
  Close();
  WSACloseEvent(v4_.readable);
  WSACloseEvent(v6_.readable);
  WSACloseEvent(closing_);
}

base::Result<uint16_t> WinsockBind::Open(uint16_t port, std::vector<ReceiveFunc>& receivers) {
  std::unique_lock lk(mu_);
  // Open refuses unless the bind is currently closed.
  if (!closed_.load()) return base::errors::New("bind is already open");
  // With port 0 the system picks the IPv4 port; the IPv6 socket takes the same one, and when that
  // is taken for IPv6 the pair is tried again.
  for (int attempt = 0;; ++attempt) {
    auto v4 = OpenSocket(AF_INET, port, v4_.readable);
    if (!v4.ok()) return v4.error();
    uint16_t got = LocalPort(*v4);
    auto v6 = OpenSocket(AF_INET6, got, v6_.readable);
    if (!v6.ok()) {
      closesocket(*v4);
      // With port 0 the IPv4 port is chosen afresh, up to 10 more times. With a port that was
      // asked for, a failed IPv6 bind fails at once.
      if (port == 0 && attempt < 10) continue;
      return v6.error();
    }
    v4_.s = *v4;
    v6_.s = *v6;
    port = got;
    break;
  }
  // The closing event is reset before closed_ is cleared, so receivers of the new sockets do not
  // wake at once.
  WSAResetEvent(closing_);
  closed_.store(false);
  receivers.clear();
  receivers.push_back([this](std::span<Datagram> d) { return Receive(v4_, d); });
  receivers.push_back([this](std::span<Datagram> d) { return Receive(v6_, d); });
  lk.unlock();
  // Applied after unlocking, because ApplyInterface takes mu_ shared itself.
  if (auto r = ApplyInterface(Family::kV4); !r.ok()) return r.error();
  if (auto r = ApplyInterface(Family::kV6); !r.ok()) return r.error();
  return port;
}

void WinsockBind::Close() {
  // The exchange lets only the first caller close; later calls return at once.
  if (closed_.exchange(true)) return;
  WSASetEvent(closing_);  // receivers leave their waits and let go of the shared lock
  std::unique_lock lk(mu_);
  CloseSockets();
}

void WinsockBind::CloseSockets() {
  for (Sock* s : {&v4_, &v6_}) {
    if (s->s != INVALID_SOCKET) closesocket(std::exchange(s->s, INVALID_SOCKET));
    WSAResetEvent(s->readable);
  }
}

base::Result<size_t> WinsockBind::Receive(Sock& s, std::span<Datagram> dgrams) {
  std::shared_lock lk(mu_);
  for (;;) {
    if (closed_.load() || s.s == INVALID_SOCKET) return base::errors::New("bind is closed");
    // The readiness event is reset before the receive, so a datagram that comes after it sets it again.
    WSANETWORKEVENTS seen;
    // Besides reading the events, this resets the readiness event.
    WSAEnumNetworkEvents(s.s, s.readable, &seen);
    size_t n = 0;
    while (n < dgrams.size()) {
      Datagram& d = dgrams[n];
      sockaddr_storage from{};
      int from_len = sizeof from;
      int got = recvfrom(s.s, reinterpret_cast<char*>(d.buf + d.off), static_cast<int>(kBufferSize - d.off), 0,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
      if (got < 0) {
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK) break;
        // The datagram is skipped and the loop tries the next one.
        if (err == WSAEMSGSIZE || err == WSAECONNRESET) continue;  // a datagram too large, an ICMP error
        // An error after some datagrams returns those datagrams; the error is not reported.
        if (n > 0) break;
        return Failed("recvfrom", err);
      }
      d.len = static_cast<size_t>(got);
      d.from = Endpoint::FromSockaddr(reinterpret_cast<sockaddr*>(&from), from_len);
      ++n;
    }
    if (n > 0) return n;
    WSAEVENT waits[2] = {s.readable, closing_};
    // The wait ends on new data or on Close. The loop then checks closed_ again before receiving.
    DWORD w = WSAWaitForMultipleEvents(2, waits, FALSE, WSA_INFINITE, FALSE);
    if (w == WSA_WAIT_FAILED) return Failed("wait");
  }
}

base::Result<void> WinsockBind::Send(std::span<const Bytes> bufs, Endpoint& to) {
  std::shared_lock lk(mu_);
  Sock& s = SockFor(to.family());
  if (closed_.load() || s.s == INVALID_SOCKET) return base::errors::New("bind is closed");
  // A blackholed family drops every datagram and still reports success.
  if (s.blackhole.load(std::memory_order_relaxed)) return {};
  for (const Bytes& b : bufs) {
    int sent = sendto(s.s, reinterpret_cast<const char*>(b.data()), static_cast<int>(b.size()), 0, to.sa(),
                      static_cast<int>(to.sa_len()));
    if (sent < 0) {
      int err = WSAGetLastError();
      if (err == WSAEWOULDBLOCK) continue;  // the send buffer is full: the datagram is dropped
      return Failed("sendto", err);
    }
  }
  return {};
}

// No mark exists here; the value is accepted and ignored.
base::Result<void> WinsockBind::SetMark(uint32_t) { return {}; }

base::Result<void> WinsockBind::BindToInterface(Family family, uint32_t ifindex, bool blackhole) {
  {
    std::lock_guard lk(settings_mu_);
    Sock& s = SockFor(family);
    // Stored even while the sockets are closed, so that Open applies the setting once it has
    // sockets.
    s.ifindex = ifindex;
    s.blackhole.store(blackhole);
  }
  return ApplyInterface(family);
}

base::Result<void> WinsockBind::ApplyInterface(Family f) {
  std::shared_lock lk(mu_);
  // The lock order is mu_ before settings_mu_; BindToInterface releases settings_mu_ before
  // calling this.
  std::lock_guard settings(settings_mu_);
  Sock& s = SockFor(f);
  if (s.s == INVALID_SOCKET) return {};  // applied when the bind opens
  int rc;
  if (f == Family::kV4) {
    DWORD index = htonl(s.ifindex);  // IPv4 takes the index in network order
    rc = setsockopt(s.s, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
  } else {
    DWORD index = s.ifindex;
    rc = setsockopt(s.s, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&index), sizeof index);
  }
  if (rc != 0) return Failed(f == Family::kV4 ? "setsockopt IP_UNICAST_IF" : "setsockopt IPV6_UNICAST_IF");
  return {};
}

}  // namespace device
