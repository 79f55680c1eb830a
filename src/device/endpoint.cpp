#include "device/endpoint.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include "base/format.h"

namespace device {

IpAddr IpAddr::V4(const uint8_t* b) {
  IpAddr a;
  a.family = Family::kV4;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

IpAddr IpAddr::V6(const uint8_t* b) {
  IpAddr a;
  a.family = Family::kV6;
  std::memcpy(a.bytes.data(), b, 16);
  return a;
}

IpAddr IpAddr::Unmapped() const {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (family == Family::kV6 && std::memcmp(bytes.data(), kMapped, 12) == 0) return V4(bytes.data() + 12);
  return *this;
}

std::string IpAddr::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family == Family::kV4) inet_ntop(AF_INET, bytes.data(), buf, sizeof(buf));
  else if (family == Family::kV6) inet_ntop(AF_INET6, bytes.data(), buf, sizeof(buf));
  else return "invalid IP";
  return buf;
}

base::Result<IpAddr> IpAddr::Parse(std::string_view text) {
  std::string s(text);
  uint8_t b[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), b) == 1) return V4(b);
  } else if (inet_pton(AF_INET6, s.c_str(), b) == 1) {
    return V6(b);
  }
  return base::Errorf("invalid IP address %q", s);
}

std::string Prefix::ToString() const { return addr.ToString() + "/" + std::to_string(bits); }

Prefix Prefix::Make(const IpAddr& addr, int bits) {
  Prefix p;
  p.addr = addr;
  p.bits = static_cast<uint8_t>(bits);
  int total = addr.Bits();
  for (int i = 0; i < total / 8; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    p.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return p;
}

base::Result<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IpAddr::Parse(text.substr(0, slash));
  if (!ip) return ip.error();
  int bits = ip->Bits();
  if (slash != std::string_view::npos) {
    auto rest = text.substr(slash + 1);
    int v = -1;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v);
    if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size() || v < 0 || v > ip->Bits())
      return base::Errorf("invalid prefix length in %q", std::string(text));
    bits = v;
  }
  return Make(*ip, bits);
}

Endpoint Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    e.family_ = Family::kV4;
    std::memcpy(&e.storage_, sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    IpAddr ip = IpAddr::V6(reinterpret_cast<const uint8_t*>(&s6->sin6_addr)).Unmapped();
    if (ip.family == Family::kV4) return FromAddr(ip, ntohs(s6->sin6_port));
    e.family_ = Family::kV6;
    std::memcpy(&e.storage_, sa, sizeof(sockaddr_in6));
  }
  return e;
}

Endpoint Endpoint::FromAddr(const IpAddr& ip, uint16_t port) {
  Endpoint e;
  if (ip.family == Family::kV4) {
    auto* s = reinterpret_cast<sockaddr_in*>(&e.storage_);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.bytes.data(), 4);
    e.family_ = Family::kV4;
  } else if (ip.family == Family::kV6) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&e.storage_);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, ip.bytes.data(), 16);
    e.family_ = Family::kV6;
  }
  return e;
}

base::Result<Endpoint> Endpoint::Parse(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return base::Errorf("invalid endpoint %q", std::string(text));
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535)
    return base::Errorf("invalid endpoint port in %q", std::string(text));
  uint32_t scope = 0;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return base::Errorf("invalid endpoint %q", std::string(text));
    host = host.substr(1, host.size() - 2);
    auto pct = host.find('%');
    if (pct != std::string_view::npos) {
      std::string zone(host.substr(pct + 1));
      host = host.substr(0, pct);
      auto [zp, zec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
      if (zone.empty() || zec != std::errc() || zp != zone.data() + zone.size()) {
        scope = if_nametoindex(zone.c_str());
        if (scope == 0) return base::Errorf("invalid endpoint zone in %q", std::string(text));
      }
    }
    if (host.find(':') == std::string_view::npos) return base::Errorf("invalid endpoint %q", std::string(text));
  } else if (host.find(':') != std::string_view::npos) {
    return base::Errorf("invalid endpoint %q", std::string(text));
  }
  auto ip = IpAddr::Parse(host);
  if (!ip) return base::Errorf("invalid endpoint %q", std::string(text));
  Endpoint e = FromAddr(ip->Unmapped(), static_cast<uint16_t>(port));
  if (e.family_ == Family::kV6) reinterpret_cast<sockaddr_in6*>(&e.storage_)->sin6_scope_id = scope;
  return e;
}

IpAddr Endpoint::ip() const {
  if (family_ == Family::kV4) return IpAddr::V4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr));
  if (family_ == Family::kV6)
    return IpAddr::V6(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr));
  return {};
}

uint16_t Endpoint::port() const {
  if (family_ == Family::kV4) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family_ == Family::kV6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

size_t Endpoint::AddrPortBytes(uint8_t out[18]) const {
  IpAddr a = ip();
  size_t n = a.Size();
  std::memcpy(out, a.bytes.data(), n);
  uint16_t p = port();
  out[n] = static_cast<uint8_t>(p >> 8);
  out[n + 1] = static_cast<uint8_t>(p);
  return n + 2;
}

std::string Endpoint::ToString() const {
  if (family_ == Family::kV4) return ip().ToString() + ":" + std::to_string(port());
  if (family_ == Family::kV6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    std::string host = ip().ToString();
    if (s6->sin6_scope_id) host += "%" + std::to_string(s6->sin6_scope_id);
    return "[" + host + "]:" + std::to_string(port());
  }
  return "";
}

bool Endpoint::operator==(const Endpoint& o) const {
  if (family_ != o.family_) return false;
  if (family_ == Family::kNone) return true;
  if (port() != o.port() || ip() != o.ip()) return false;
  if (family_ == Family::kV6)
    return reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id ==
           reinterpret_cast<const sockaddr_in6*>(&o.storage_)->sin6_scope_id;
  return true;
}

}  // namespace device
