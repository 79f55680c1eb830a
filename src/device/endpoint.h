// A UDP endpoint: an IPv4 or IPv6 address and a port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "base/result.h"

namespace device {

enum class Family : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };

class Endpoint {
 public:
  Endpoint() = default;
  static Endpoint FromSockaddr(const sockaddr* sa, socklen_t len);
  static Endpoint FromAddr(const base::IpAddr& ip, uint16_t port);
  // "1.2.3.4:51820" or "[::1]:51820" (numeric only).
  static base::Result<Endpoint> Parse(std::string_view text);

  bool valid() const { return family_ != Family::kNone; }
  Family family() const { return family_; }
  base::IpAddr ip() const;
  uint16_t port() const;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t sa_len() const { return family_ == Family::kV4 ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }
  // The address bytes followed by the port in network order: what cookies are bound to.
  size_t AddrPortBytes(uint8_t out[18]) const;
  std::string ToString() const;
  bool operator==(const Endpoint& o) const;

 private:
  // Only what the two families need: an endpoint rides along with every received packet.
  union Storage {
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  Family family_ = Family::kNone;
  Storage storage_{};
};

}  // namespace device
