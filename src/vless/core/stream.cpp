/*
 * Socket plumbing beneath the outbound streams: conversion between base::IpAddr and sockaddr,
 * sockets pinned to an interface with SO_BINDTODEVICE, and TCP dialing with a timeout.
 * SocketStream wraps a connected socket as a Stream. DialTCP returns a blocking descriptor, and
 * once it is given to SocketStream the stream owns it and closes it on destruction.
 */
#include "vless/core/stream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "platform/files.h"

namespace vless::core {
namespace {

class SocketStreamImpl : public Stream {
 public:
  explicit SocketStreamImpl(int fd) : fd_(fd) {}
  ~SocketStreamImpl() override { ::close(fd_); }

  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      // After Close, a recv that the shutdown wakes is reported as end of stream even if it
      // returned bytes, so the reader stops.
      if (n >= 0) return static_cast<size_t>(closed_ ? 0 : n);
      if (errno != EINTR) return base::Errorf("read: %s", platform::ErrnoText(errno));
    }
  }
  base::Error Write(std::span<const uint8_t> data) override {
    while (!data.empty()) {
      // MSG_NOSIGNAL turns writing to a closed peer into an EPIPE error instead of SIGPIPE.
      // Partial sends repeat until every byte is written.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Errorf("write: %s", platform::ErrnoText(errno));
      }
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }
  void CloseWrite() override { ::shutdown(fd_, SHUT_WR); }
  void Close() override {
    // shutdown wakes a Read or Write blocked in another thread without releasing the descriptor
    // number they still use. The fd is closed only in the destructor.
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }
  // After Close, -1 keeps a relay from splicing off the shut-down socket.
  int ReadFd() override { return closed_ ? -1 : fd_; }
  int WriteFd() override { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace

SockAddr ToSockAddr(const base::IpAddr& addr, uint16_t port) {
  SockAddr s;
  if (addr.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&s.ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, addr.bytes.data(), 4);
    s.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&s.ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, addr.bytes.data(), 16);
    s.len = sizeof(sockaddr_in6);
  }
  return s;
}

base::IpAddr FromSockAddr(const sockaddr_storage& ss, uint16_t* port) {
  if (ss.ss_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
    if (port) *port = ntohs(sin->sin_port);
    return base::IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin->sin_addr), 4);
  }
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (port) *port = ntohs(sin6->sin6_port);
  return base::IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&sin6->sin6_addr), 16);
}

base::Result<int> OpenSocket(int family, int type, const SocketOptions& opts) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: %s", platform::ErrnoText(errno));
  // An IPv6 socket uses bind_interface6 when it is set, else bind_interface. An empty name leaves
  // the socket unpinned.
  const std::string& ifname = family == AF_INET6 && !opts.bind_interface6.empty() ? opts.bind_interface6 : opts.bind_interface;
  if (!ifname.empty() && ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifname.c_str(), ifname.size()) != 0) {
    int e = errno;
    ::close(fd);
    return base::Errorf("bind to interface %q: %s", ifname, platform::ErrnoText(e));
  }
  return fd;
}

base::Result<int> DialTCP(const base::IpAddr& addr, uint16_t port, const SocketOptions& opts,
                                             std::chrono::milliseconds timeout) {
  auto fd = OpenSocket(addr.Is4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK, opts);
  if (!fd) return fd.error();
  SockAddr sa = ToSockAddr(addr, port);
  std::string where = base::Format("%s:%d", addr.String(), port);
  // The socket is non-blocking, so connect returns EINPROGRESS at once and poll enforces the
  // timeout. SO_ERROR then reports whether the connect succeeded.
  if (::connect(*fd, reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0 && errno != EINPROGRESS) {
    int e = errno;
    ::close(*fd);
    return base::Errorf("dial tcp %s: %s", where, platform::ErrnoText(e));
  }
  pollfd p{*fd, POLLOUT, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  while (r < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof err;
  if (r == 0) err = ETIMEDOUT;
  else ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    ::close(*fd);
    return base::Errorf("dial tcp %s: %s", where, platform::ErrnoText(err));
  }
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  // Above, the fd returns to blocking mode for SocketStream's blocking Read and Write. TCP_NODELAY
  // sends small writes without delay.
  int one = 1;
  ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return *fd;
}

std::unique_ptr<Stream> SocketStream(int fd) { return std::make_unique<SocketStreamImpl>(fd); }

}  // namespace vless::core
