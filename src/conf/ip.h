// IP addresses and address/prefix-length pairs as the tunnel configuration stores them: IPv4 in
// 4 bytes (also when written in the IPv4-mapped IPv6 form), IPv6 in 16.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace conf {

struct IPAddr {
  std::array<uint8_t, 16> bytes{};  // the first Len() bytes are used
  uint8_t len = 0;                  // 4, 16, or 0 for "no address"

  bool Is4() const { return len == 4; }
  bool Is6() const { return len == 16; }
  int BitLen() const { return len * 8; }
  bool IsValid() const { return len != 0; }
  // Dotted quad for IPv4; RFC 5952 form (lower case, longest zero run compressed) for IPv6.
  std::string String() const;

  static IPAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPAddr{{a, b, c, d}, 4}; }
  // From raw bytes (4 or 16); an IPv4-mapped IPv6 address becomes IPv4.
  static IPAddr FromBytes(const uint8_t* p, size_t n);

  auto operator<=>(const IPAddr&) const = default;
};

// A literal IPv4 or IPv6 address (no zone); nullopt when the text is not one.
std::optional<IPAddr> ParseIP(std::string_view text);

// An address with a prefix length; its text form is "%s/%d".
struct IPCidr {
  IPAddr ip;
  uint8_t cidr = 0;

  int Bits() const { return ip.BitLen(); }
  std::string String() const;
  auto operator<=>(const IPCidr&) const = default;
};

}  // namespace conf
