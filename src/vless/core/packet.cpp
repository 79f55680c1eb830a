/*
 * Parses raw IPv4 and IPv6 packets from the TUN device into an IpPacket view that points into the
 * caller's buffer. Rewrite changes addresses and ports in place and patches the IPv4 header
 * checksum and the TCP/UDP checksum incrementally. BuildUDP makes new UDP packets with full
 * checksums. Sum and Fold hold the ones' complement arithmetic both paths share, and Rewrite
 * relies on Parse's length checks for the transport fields it touches.
 */
#include "vless/core/packet.h"

namespace vless::core::packet {

// Adds big-endian 16-bit words in a 64-bit accumulator. A trailing odd byte counts as the high
// byte of a zero-padded word, so bytes 01 02 03 add 0x0102 + 0x0300. Carries are folded back in,
// so the result can be passed as `sum` to a later call.
uint32_t Sum(const uint8_t* data, size_t n, uint32_t sum) {
  uint64_t s = sum;
  for (; n >= 2; data += 2, n -= 2) s += Load16(data);
  if (n) s += uint32_t(data[0]) << 8;
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint32_t>(s);
}

uint16_t Fold(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

namespace {

bool TransportFits(uint8_t proto, size_t l4_len) {
  return (proto == kTCP && l4_len >= 20) || (proto == kUDP && l4_len >= 8);
}

}  // namespace

bool Parse(std::span<uint8_t> pkt, IpPacket& out) {
  if (pkt.empty()) return false;
  if ((pkt[0] >> 4) == 4) {
    if (pkt.size() < 20) return false;
    size_t ihl = size_t(pkt[0] & 0x0f) * 4;
    size_t total = Load16(&pkt[2]);
    if (ihl < 20 || total < ihl || total > pkt.size()) return false;
    // The low 14 bits are the MF flag and the fragment offset. A nonzero value marks any piece of
    // a fragmented datagram, and such a piece may lack the transport header.
    if ((Load16(&pkt[6]) & 0x3fff) != 0) return false;  // a fragment
    uint8_t proto = pkt[9];
    // Only the bytes the IP length claims count, so trailing padding past `total` never makes a
    // short transport header look long enough.
    if (!TransportFits(proto, total - ihl)) return false;
    out = IpPacket{pkt.data(), total, 4, proto, pkt.data() + ihl, total - ihl};
    return true;
  }
  if ((pkt[0] >> 4) == 6) {
    if (pkt.size() < 40) return false;
    size_t payload = Load16(&pkt[4]);  // 0 would be a jumbogram, which a TUN device never carries
    uint8_t proto = pkt[6];
    if (40 + payload > pkt.size() || !TransportFits(proto, payload)) return false;
    out = IpPacket{pkt.data(), 40 + payload, 6, proto, pkt.data() + 40, payload};
    return true;
  }
  return false;
}

namespace {

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m') for one changed 16-bit word.
void Adjust16(uint8_t* csum, uint16_t old16, uint16_t new16) {
  uint32_t s = static_cast<uint16_t>(~Load16(csum));
  s += static_cast<uint16_t>(~old16);
  s += new16;
  Store16(csum, static_cast<uint16_t>(~Fold(s)));
}

// The same for a changed field of `n` bytes (n even).
void AdjustBytes(uint8_t* csum, const uint8_t* old_bytes, const uint8_t* new_bytes, size_t n) {
  for (size_t i = 0; i < n; i += 2) Adjust16(csum, Load16(old_bytes + i), Load16(new_bytes + i));
}

}  // namespace

void Rewrite(IpPacket& p, const base::IpAddr& src, uint16_t sport, const base::IpAddr& dst, uint16_t dport) {
  size_t n = p.addr_len();
  uint8_t old_src[16], old_dst[16];
  std::memcpy(old_src, p.src_bytes(), n);
  std::memcpy(old_dst, p.dst_bytes(), n);
  uint16_t osport = p.sport(), odport = p.dport();
  std::memcpy(p.src_bytes(), src.bytes.data(), n);
  std::memcpy(p.dst_bytes(), dst.bytes.data(), n);
  if (p.version == 4) {  // only IPv4 has a header checksum
    AdjustBytes(p.data + 10, old_src, p.src_bytes(), n);
    AdjustBytes(p.data + 10, old_dst, p.dst_bytes(), n);
  }
  Store16(p.l4, sport);
  Store16(p.l4 + 2, dport);
  uint8_t* csum = p.proto == kTCP ? p.l4 + 16 : p.l4 + 6;
  // In IPv4 a zero UDP checksum means none was sent, so it stays zero rather than being patched
  // into a wrong value.
  if (p.proto == kUDP && p.version == 4 && Load16(csum) == 0) return;  // no checksum
  AdjustBytes(csum, old_src, p.src_bytes(), n);
  AdjustBytes(csum, old_dst, p.dst_bytes(), n);
  Adjust16(csum, osport, sport);
  Adjust16(csum, odport, dport);
  // A computed UDP checksum of zero is sent as 0xffff, which is equal in ones' complement, because
  // zero would mean no checksum.
  if (p.proto == kUDP && Load16(csum) == 0) Store16(csum, 0xffff);
}

std::vector<uint8_t> BuildUDP(const base::IpAddr& src, uint16_t sport, const base::IpAddr& dst, uint16_t dport,
                              std::span<const uint8_t> payload) {
  size_t n = src.Size();
  size_t header = src.Is4() ? 20 : 40;
  size_t ulen = 8 + payload.size();
  if (n == 0 || dst.Size() != n || header + ulen > 65535) return {};
  std::vector<uint8_t> p(header + ulen);
  if (src.Is4()) {
    p[0] = 0x45;
    Store16(&p[2], static_cast<uint16_t>(p.size()));
    p[8] = 64;  // TTL
    p[9] = kUDP;
    std::memcpy(&p[12], src.bytes.data(), 4);
    std::memcpy(&p[16], dst.bytes.data(), 4);
    Store16(&p[10], static_cast<uint16_t>(~Fold(Sum(p.data(), 20))));
  } else {
    p[0] = 0x60;
    Store16(&p[4], static_cast<uint16_t>(ulen));
    p[6] = kUDP;
    p[7] = 64;  // hop limit
    std::memcpy(&p[8], src.bytes.data(), 16);
    std::memcpy(&p[24], dst.bytes.data(), 16);
  }
  uint8_t* u = &p[header];
  Store16(u, sport);
  Store16(u + 2, dport);
  Store16(u + 4, static_cast<uint16_t>(ulen));
  if (!payload.empty()) std::memcpy(u + 8, payload.data(), payload.size());
  // Pseudo-header: both addresses, the protocol and the UDP length. For IPv6 its zero-padded
  // 32-bit length and next-header fields add to the same sum.
  uint32_t pseudo = Sum(src.bytes.data(), n, Sum(dst.bytes.data(), n)) + kUDP + static_cast<uint32_t>(ulen);
  uint16_t c = static_cast<uint16_t>(~Fold(Sum(u, ulen, pseudo)));
  Store16(u + 6, c == 0 ? 0xffff : c);
  return p;
}

}  // namespace vless::core::packet
