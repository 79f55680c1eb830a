#include "conf/config.h"

#include <algorithm>
#include <set>
#include <string_view>

#include "base/format.h"
#include "base/hex.h"
#include "device/obfuscation/obfuscation.h"

namespace conf {

bool IsZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

std::string KeyToHex(const Key& k) { return base::HexEncode(k); }

namespace {

template <class T, class TextOf>
void KeepFirst(std::vector<T>& list, TextOf text_of) {
  std::set<std::string> seen;
  size_t out = 0;
  for (size_t i = 0; i < list.size(); ++i)
    if (seen.insert(text_of(list[i])).second) list[out++] = std::move(list[i]);
  list.resize(out);
}

}  // namespace

void DeduplicateNetworkEntries(Config& c) {
  auto cidr_text = [](const base::IpPrefix& x) { return x.String(); };
  KeepFirst(c.Interface.Addresses, cidr_text);
  KeepFirst(c.Interface.DNS, [](const base::IpAddr& a) { return a.String(); });
  for (auto& p : c.Peers) KeepFirst(p.AllowedIPs, cidr_text);
}

uint16_t InterfaceMTU(const Interface& i) {
  int mtu = i.MTU ? i.MTU : kDefaultMTU;
  if (IsZero(i.ObfsPsk)) return static_cast<uint16_t>(mtu);
  int lowered = mtu - static_cast<int>(device::obfuscation::kMaxGrowth) - i.TransportPacketJunkSize;
  // The floor is min(mtu, 1280). With MTU 1300 and S4 100, lowered = 1200 - kMaxGrowth, which is
  // below 1280 for any non-negative growth, so the result is 1280. With MTU 1000 the floor is 1000
  // itself.
  return static_cast<uint16_t>(std::max(lowered, std::min(mtu, 1280)));
}

}  // namespace conf
