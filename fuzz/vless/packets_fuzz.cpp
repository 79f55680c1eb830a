// What the TUN inbound reads from the system and from nameservers: IPv4/IPv6 packets and DNS messages.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vless/core/dns.h"
#include "vless/core/packet.h"

// Each input is tried twice: first as an IP packet, then as a DNS message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pkt(data, data + size);
  vless::core::packet::IpPacket p;
  if (vless::core::packet::Parse(pkt, p)) {
    bool v4 = p.version == 4;
    // Both addresses follow the parsed packet's version, so Rewrite and BuildUDP are always handed
    // addresses of the packet's own family, with fixed ports 1 and 2.
    auto a = *base::IpAddr::Parse(v4 ? "10.0.0.1" : "fe80::1"), b = *base::IpAddr::Parse(v4 ? "10.0.0.2" : "fe80::2");
    vless::core::packet::Rewrite(p, a, 1, b, 2);
    (void)vless::core::packet::BuildUDP(a, 1, b, 2, {p.l4, p.l4_len});
  }
  std::span<const uint8_t> msg(data, size);
  // An answer is built only when a question parsed, and it reuses the same bytes as the query.
  if (auto q = vless::core::ParseDnsQuestion(msg)) (void)vless::core::BuildDnsAnswer(msg, *q, {base::IpAddr::V4(198, 18, 0, 2)}, 1);
  (void)vless::core::ParseDnsAnswerAddresses(msg);
  return 0;
}
