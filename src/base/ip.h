// IP addresses and address/prefix-length pairs: IPv4 in the first 4 bytes, IPv6 in 16.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base {

struct IpAddr {
  std::array<uint8_t, 16> bytes{};  // the first Size() bytes are used, the rest are zero
  uint8_t len = 0;                  // 4, 16, or 0 for "no address"

  bool Is4() const { return len == 4; }
  bool Is6() const { return len == 16; }
  bool IsValid() const { return len != 0; }
  size_t Size() const { return len; }
  int BitLen() const { return len * 8; }

  static IpAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IpAddr{{a, b, c, d}, 4}; }
  static IpAddr V4(const uint8_t* b);
  static IpAddr V6(const uint8_t* b);
  // From raw bytes (4 or 16; any other count gives no address); an IPv4-mapped IPv6 address becomes IPv4.
  static IpAddr FromBytes(const uint8_t* p, size_t n);
  // A literal IPv4 or IPv6 address (no zone) of the family it is written in; nullopt otherwise.
  static std::optional<IpAddr> Parse(std::string_view text);

  // An IPv4-mapped IPv6 address becomes the IPv4 address; others stay.
  IpAddr Unmapped() const;
  // Dotted quad for IPv4; RFC 5952 form for IPv6 (lower case, the longest run of two or more zero
  // groups compressed, IPv4-mapped addresses as "::ffff:a.b.c.d").
  std::string String() const;

  auto operator<=>(const IpAddr&) const = default;
};

// An address with a prefix length; its text form is "addr/bits". The address may have host bits.
struct IpPrefix {
  IpAddr addr;
  uint8_t bits = 0;

  // The same network with its host bits cleared.
  IpPrefix Masked() const;
  std::string String() const;
  // "addr/bits" or a bare address (full length), host bits kept; the address as in IpAddr::Parse,
  // the length decimal digits up to the address's bit length.
  static Result<IpPrefix> Parse(std::string_view text);

  auto operator<=>(const IpPrefix&) const = default;
};

}  // namespace base
