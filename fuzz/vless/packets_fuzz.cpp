// What the TUN inbound reads from the system and from nameservers: IPv4 packets and DNS messages.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vless/core/dns.h"
#include "vless/core/packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> pkt(data, data + size);
  vless::core::packet::IPv4 p;
  if (vless::core::packet::Parse(pkt, p)) vless::core::packet::Rewrite(p, 0x0a000001, 1, 0x0a000002, 2);
  std::span<const uint8_t> msg(data, size);
  if (auto q = vless::core::ParseDnsQuestion(msg)) (void)vless::core::BuildDnsAnswer(msg, *q, {base::IpAddr::V4(198, 18, 0, 2)}, 1);
  (void)vless::core::ParseDnsAnswersA(msg);
  return 0;
}
