#include "vless/core/packet.h"

namespace vless::core::packet {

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

bool Parse(std::span<uint8_t> pkt, IPv4& out) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4) return false;
  size_t ihl = size_t(pkt[0] & 0x0f) * 4;
  size_t total = Load16(&pkt[2]);
  if (ihl < 20 || total < ihl || total > pkt.size()) return false;
  if ((Load16(&pkt[6]) & 0x3fff) != 0) return false;  // a fragment
  uint8_t proto = pkt[9];
  size_t l4_len = total - ihl;
  if ((proto == kTCP && l4_len < 20) || (proto == kUDP && l4_len < 8) || (proto != kTCP && proto != kUDP)) return false;
  out = IPv4{pkt.data(), total, ihl, proto, pkt.data() + ihl, l4_len};
  return true;
}

namespace {

// RFC 1624 eqn. 3: HC' = ~(~HC + ~m + m') for each changed 16-bit word.
void Adjust(uint8_t* csum, uint32_t old32, uint32_t new32) {
  uint32_t s = static_cast<uint16_t>(~Load16(csum));
  s += static_cast<uint16_t>(~(old32 >> 16)) + static_cast<uint16_t>(~old32);
  s += (new32 >> 16) + (new32 & 0xffff);
  Store16(csum, static_cast<uint16_t>(~Fold(s)));
}

void Adjust16(uint8_t* csum, uint16_t old16, uint16_t new16) {
  uint32_t s = static_cast<uint16_t>(~Load16(csum));
  s += static_cast<uint16_t>(~old16);
  s += new16;
  Store16(csum, static_cast<uint16_t>(~Fold(s)));
}

}  // namespace

void Rewrite(IPv4& p, uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport) {
  uint32_t osrc = p.src(), odst = p.dst();
  uint16_t osport = p.sport(), odport = p.dport();
  Store32(p.data + 12, src);
  Store32(p.data + 16, dst);
  Adjust(p.data + 10, osrc, src);
  Adjust(p.data + 10, odst, dst);
  Store16(p.l4, sport);
  Store16(p.l4 + 2, dport);
  uint8_t* csum = p.proto == kTCP ? p.l4 + 16 : p.l4 + 6;
  if (p.proto == kUDP && Load16(csum) == 0) return;  // no checksum
  Adjust(csum, osrc, src);
  Adjust(csum, odst, dst);
  Adjust16(csum, osport, sport);
  Adjust16(csum, odport, dport);
  if (p.proto == kUDP && Load16(csum) == 0) Store16(csum, 0xffff);
}

std::vector<uint8_t> BuildUDP(uint32_t src, uint16_t sport, uint32_t dst, uint16_t dport, std::span<const uint8_t> payload) {
  size_t total = 28 + payload.size();
  std::vector<uint8_t> p(total);
  p[0] = 0x45;
  Store16(&p[2], static_cast<uint16_t>(total));
  p[8] = 64;  // TTL
  p[9] = kUDP;
  Store32(&p[12], src);
  Store32(&p[16], dst);
  Store16(&p[10], static_cast<uint16_t>(~Fold(Sum(p.data(), 20))));
  uint8_t* u = &p[20];
  Store16(u, sport);
  Store16(u + 2, dport);
  Store16(u + 4, static_cast<uint16_t>(8 + payload.size()));
  std::memcpy(u + 8, payload.data(), payload.size());
  uint32_t pseudo = Sum(&p[12], 8) + kUDP + static_cast<uint32_t>(8 + payload.size());
  uint16_t c = static_cast<uint16_t>(~Fold(Sum(u, 8 + payload.size(), pseudo)));
  Store16(u + 6, c == 0 ? 0xffff : c);
  return p;
}

}  // namespace vless::core::packet
