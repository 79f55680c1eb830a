#include "conf/config.h"

#include <set>

namespace conf {

bool IsZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

std::string KeyToHex(const Key& k) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : k) {
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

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
  auto cidr_text = [](const IPCidr& x) { return x.String(); };
  KeepFirst(c.Interface.Addresses, cidr_text);
  KeepFirst(c.Interface.DNS, [](const IPAddr& a) { return a.String(); });
  for (auto& p : c.Peers) KeepFirst(p.AllowedIPs, cidr_text);
}

}  // namespace conf
