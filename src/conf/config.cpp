#include "conf/config.h"

#include <set>
#include <string_view>

#include "base/format.h"

namespace conf {

bool IsZero(const Key& k) {
  uint8_t acc = 0;
  for (uint8_t b : k) acc |= b;
  return acc == 0;
}

std::string KeyToHex(const Key& k) {
  return base::Format("%x", std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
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
