// IPv4 and IPv6 packets as the TUN device hands them over: header fields, address and port
// rewriting with incremental checksum updates (RFC 1624), and building UDP packets.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "base/ip.h"

namespace vless::core::packet {

constexpr uint8_t kTCP = 6, kUDP = 17;

inline uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline uint32_t Load32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
inline void Store32(uint8_t* p, uint32_t v) {
  Store16(p, static_cast<uint16_t>(v >> 16));
  Store16(p + 2, static_cast<uint16_t>(v));
}

// A parsed IPv4 or IPv6 packet carrying TCP or UDP: an IPv4 packet that is not a fragment, or an
// IPv6 packet whose first header is the transport's (no extension headers). Pointers into the packet.
struct IpPacket {
  uint8_t* data = nullptr;
  size_t len = 0;
  int version = 0;     // 4 or 6
  uint8_t proto = 0;
  uint8_t* l4 = nullptr;  // transport header
  size_t l4_len = 0;

  size_t addr_len() const { return version == 4 ? 4 : 16; }
  uint8_t* src_bytes() const { return data + (version == 4 ? 12 : 8); }
  uint8_t* dst_bytes() const { return data + (version == 4 ? 16 : 24); }
  // The addresses as they stand (an IPv4-mapped IPv6 address stays IPv6).
  base::IpAddr src() const { return Addr(src_bytes()); }
  base::IpAddr dst() const { return Addr(dst_bytes()); }
  uint16_t sport() const { return Load16(l4); }
  uint16_t dport() const { return Load16(l4 + 2); }

 private:
  base::IpAddr Addr(const uint8_t* p) const { return version == 4 ? base::IpAddr::V4(p) : base::IpAddr::V6(p); }
};

// Parses `pkt`; false for anything else than a whole TCP/UDP packet with a sane header.
bool Parse(std::span<uint8_t> pkt, IpPacket& out);

// Rewrites addresses (of the packet's family) and ports, updating the checksums incrementally.
void Rewrite(IpPacket& p, const base::IpAddr& src, uint16_t sport, const base::IpAddr& dst, uint16_t dport);

// A whole UDP packet from src:sport to dst:dport (both of one family); empty when the payload
// does not fit in one packet.
std::vector<uint8_t> BuildUDP(const base::IpAddr& src, uint16_t sport, const base::IpAddr& dst, uint16_t dport,
                              std::span<const uint8_t> payload);

// The ones' complement sum of `data` folded to 16 bits (not inverted), starting from `sum`.
uint32_t Sum(const uint8_t* data, size_t n, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);

}  // namespace vless::core::packet
