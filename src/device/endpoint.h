// A UDP endpoint: an IPv4 or IPv6 address and a port, and the local address (with its interface)
// that a datagram from it arrived at, which replies leave from.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/ip.h"
#include "base/result.h"
#include "platform/socket_address.h"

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
  // The remote address and port only (no local source).
  std::string ToString() const;

  // The local source: an address of the endpoint's family and the index of the interface the
  // datagram came in on; none for endpoints that were configured rather than heard from.
  bool has_src() const { return src_len_ != 0; }
  base::IpAddr src() const { return base::IpAddr::FromBytes(src_, src_len_); }
  uint32_t src_ifindex() const { return src_if_; }
  // Ignored unless `src` is of the endpoint's family.
  void SetSrc(const base::IpAddr& src, uint32_t ifindex);
  void ClearSrc() {
    src_len_ = 0;
    src_if_ = 0;
  }

  // Remote address and port (and IPv6 scope).
  bool SameRemote(const Endpoint& o) const;
  // The remote side and the local source.
  bool operator==(const Endpoint& o) const;

 private:
  // Only what the two families need: an endpoint rides along with every received packet.
  union Storage {
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  Family family_ = Family::kNone;
  uint8_t src_len_ = 0;
  uint32_t src_if_ = 0;
  uint8_t src_[16] = {};
  Storage storage_{};
};

}  // namespace device
