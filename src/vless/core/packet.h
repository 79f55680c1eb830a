// IPv4 packets as the TUN device hands them over: header fields, address and port rewriting with
// incremental checksum updates (RFC 1624), and building UDP packets.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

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

// A parsed IPv4 packet carrying TCP or UDP (not a fragment). Pointers into the packet.
struct IPv4 {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t ihl = 0;      // header length
  uint8_t proto = 0;
  uint8_t* l4 = nullptr;  // transport header
  size_t l4_len = 0;

  uint32_t src() const { return Load32(data + 12); }
  uint32_t dst() const { return Load32(data + 16); }
  uint16_t sport() const { return Load16(l4); }
  uint16_t dport() const { return Load16(l4 + 2); }
};

// Parses `pkt`; false for anything else than a whole IPv4 TCP/UDP packet with a sane header.
bool Parse(std::span<uint8_t> pkt, IPv4& out);

// Rewrites addresses and ports, updating the IP and transport checksums incrementally.
void Rewrite(IPv4& p, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport);

// A whole IPv4/UDP packet from src:sport to dst:dport.
std::vector<uint8_t> BuildUDP(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, std::span<const uint8_t> payload);

// The ones' complement sum of `data` folded to 16 bits (not inverted), starting from `sum`.
uint32_t Sum(const uint8_t* data, size_t n, uint32_t sum = 0);
uint16_t Fold(uint32_t sum);

}  // namespace vless::core::packet
