// A UDP endpoint (IPv4 or IPv6 address and port) and IP prefixes.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace device {

enum class Family : uint8_t { kNone = 0, kV4 = 4, kV6 = 6 };

// An IP address of either family; IPv4 uses the first four bytes.
struct IpAddr {
  Family family = Family::kNone;
  std::array<uint8_t, 16> bytes{};

  static IpAddr V4(const uint8_t* b);
  static IpAddr V6(const uint8_t* b);
  int Bits() const { return family == Family::kV4 ? 32 : family == Family::kV6 ? 128 : 0; }
  size_t Size() const { return family == Family::kV4 ? 4 : family == Family::kV6 ? 16 : 0; }
  bool operator==(const IpAddr&) const = default;
  std::string ToString() const;
  // An IPv4-mapped IPv6 address becomes the IPv4 address; others stay.
  IpAddr Unmapped() const;
  static base::Result<IpAddr> Parse(std::string_view text);
};

struct Prefix {
  IpAddr addr;  // masked to `bits`
  uint8_t bits = 0;
  bool operator==(const Prefix&) const = default;
  std::string ToString() const;
  // "addr/bits" or a bare address (full length). The address is masked.
  static base::Result<Prefix> Parse(std::string_view text);
  static Prefix Make(const IpAddr& addr, int bits);  // masks the address
};

class Endpoint {
 public:
  Endpoint() = default;
  static Endpoint FromSockaddr(const sockaddr* sa, socklen_t len);
  static Endpoint FromAddr(const IpAddr& ip, uint16_t port);
  // "1.2.3.4:51820" or "[::1]:51820" (numeric only).
  static base::Result<Endpoint> Parse(std::string_view text);

  bool valid() const { return family_ != Family::kNone; }
  Family family() const { return family_; }
  IpAddr ip() const;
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
