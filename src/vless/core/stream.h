// Byte streams the outbound is built from: a TCP socket, TLS over it, WebSocket over either.
// Blocking calls; Close may be called from another thread to end a blocked Read or Write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/ip.h"

namespace vless::core {

class Stream {
 public:
  virtual ~Stream() = default;
  // Some bytes (at least one), or 0 at the end of the stream.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  virtual base::Error Write(std::span<const uint8_t> data) = 0;
  // No more writes from this side (the peer reads the end of the stream).
  virtual void CloseWrite() = 0;
  // Ends both directions; wakes blocked calls.
  virtual void Close() = 0;
  // The connected socket under this stream when the bytes read from now on come straight from it
  // (plain TCP, nothing buffered or framed above it), else -1: a relay may then splice from it.
  // Called only by the thread that reads.
  virtual int ReadFd() { return -1; }
  // The same for the bytes written from now on; called only by the thread that writes.
  virtual int WriteFd() { return -1; }
};

// How the core's own sockets leave the machine: bound to this interface when one is set, so they
// never enter the TUN.
struct SocketOptions {
  std::string bind_interface;
  std::string bind_interface6;  // for IPv6 sockets when set (IPv6 may leave by another interface)
};

// A socket of `type` (SOCK_STREAM / SOCK_DGRAM) for `family`, bound to the interface if one is set.
base::Result<int> OpenSocket(int family, int type, const SocketOptions& opts);

// A connected TCP socket to `addr`:`port` (fails after `timeout`).
base::Result<int> DialTCP(const base::IpAddr& addr, uint16_t port, const SocketOptions& opts,
                                             std::chrono::milliseconds timeout);

// A stream over a connected TCP socket (takes ownership).
std::unique_ptr<Stream> SocketStream(int fd);

// sockaddr helpers.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};
SockAddr ToSockAddr(const base::IpAddr& addr, uint16_t port);
base::IpAddr FromSockAddr(const sockaddr_storage& ss, uint16_t* port);

}  // namespace vless::core
