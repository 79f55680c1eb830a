// Address and prefix values of the netlink seam.
#include "platform/netlink.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"

namespace platform::netlink {

Addr Addr::FromBytes(const uint8_t* p, size_t n) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  Addr a;
  if (n == 4) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), p, 4);
  } else if (n == 16 && std::memcmp(p, kMapped, 12) == 0) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), p + 12, 4);
  } else if (n == 16) {
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), p, 16);
  }
  return a;
}

std::optional<Addr> Addr::Parse(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromBytes(buf, 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromBytes(buf, 16);
  return std::nullopt;
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(family, bytes.data(), buf, sizeof buf);
  return buf;
}

Prefix Prefix::Masked() const {
  Prefix p = *this;
  int bits = addr.Bits();
  if (p.len > bits) p.len = static_cast<uint8_t>(bits);
  for (int i = 0; i < 16; i++) {
    int keep = p.len - i * 8;
    if (keep >= 8) continue;
    p.addr.bytes[i] = keep <= 0 ? 0 : static_cast<uint8_t>(p.addr.bytes[i] & (0xff << (8 - keep)));
  }
  return p;
}

std::string Prefix::String() const { return base::Format("%s/%d", addr.String(), len); }

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  size_t slash = text.find('/');
  auto a = Addr::Parse(text.substr(0, slash));
  if (!a) return std::nullopt;
  Prefix p{*a, static_cast<uint8_t>(a->Bits())};
  if (slash == std::string_view::npos) return p;
  std::string_view n = text.substr(slash + 1);
  if (n.empty() || n.size() > 3) return std::nullopt;
  int len = 0;
  for (char c : n) {
    if (c < '0' || c > '9') return std::nullopt;
    len = len * 10 + (c - '0');
  }
  if (len > a->Bits()) return std::nullopt;
  p.len = static_cast<uint8_t>(len);
  return p;
}

std::string Route::String() const {
  std::string s = blackhole ? "blackhole " + dst.String() : dst.String();
  if (gateway.IsValid()) s += " via " + gateway.String();
  if (ifindex) s += base::Format(" dev %d", ifindex);
  return s + base::Format(" table %d metric %d", table, metric);
}

}  // namespace platform::netlink
