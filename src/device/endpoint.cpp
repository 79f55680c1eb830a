/*
 * Converts between socket addresses, text and the Endpoint's own sockaddr storage, and compares
 * endpoints. FromSockaddr and Parse both build through FromAddr when the address is IPv4, so a
 * mapped IPv6 form ends up stored as IPv4. The family_ tag decides which union member of storage_
 * is read; a kNone endpoint answers an empty address, port 0 and empty text. Equality is split
 * into the remote side (SameRemote) and the local source set by SetSrc, whose bytes count only up
 * to src_len_.
 */
#include "device/endpoint.h"

#include <charconv>
#include <cstring>

#include "base/format.h"

namespace device {

// A sockaddr of any other family, or one shorter than its structure, leaves the endpoint kNone, so
// valid() is false.
Endpoint Endpoint::FromSockaddr(const sockaddr* sa, socklen_t len) {
  Endpoint e;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    e.family_ = Family::kV4;
    std::memcpy(&e.storage_, sa, sizeof(sockaddr_in));
  } else if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(sa);
    base::IpAddr ip = base::IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&s6->sin6_addr), 16);
    // When the 16 bytes count as IPv4, the endpoint is rebuilt as IPv4 so it matches the same peer
    // configured or heard over IPv4; the sockaddr's scope id is not kept then.
    if (ip.Is4()) return FromAddr(ip, ntohs(s6->sin6_port));
    e.family_ = Family::kV6;
    std::memcpy(&e.storage_, sa, sizeof(sockaddr_in6));
  }
  return e;
}

// An address that is neither IPv4 nor IPv6 leaves the endpoint kNone; fields not set here (scope
// id, flow info) stay as the zeroed storage_ has them.
Endpoint Endpoint::FromAddr(const base::IpAddr& ip, uint16_t port) {
  Endpoint e;
  if (ip.Is4()) {
    auto* s = reinterpret_cast<sockaddr_in*>(&e.storage_);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    std::memcpy(&s->sin_addr, ip.bytes.data(), 4);
    e.family_ = Family::kV4;
  } else if (ip.Is6()) {
    auto* s = reinterpret_cast<sockaddr_in6*>(&e.storage_);
    s->sin6_family = AF_INET6;
    s->sin6_port = htons(port);
    std::memcpy(&s->sin6_addr, ip.bytes.data(), 16);
    e.family_ = Family::kV6;
  }
  return e;
}

base::Result<Endpoint> Endpoint::Parse(std::string_view text) {
  // Splitting at the last colon keeps IPv6 colons in the host: "[::1]:51820" gives host "[::1]"
  // and port "51820". Rejecting colon 0 also keeps host.front() below off an empty view.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return base::Errorf("invalid endpoint %q", std::string(text));
  auto host = text.substr(0, colon);
  auto port_text = text.substr(colon + 1);
  unsigned port = 0;
  // The whole port text must parse: "", "80x" and "70000" are all refused.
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
      // A numeric zone is taken as the scope id as it stands; any other zone is looked up as an
      // interface name, and an unknown name fails the parse.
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
  auto ip = base::IpAddr::Parse(host);
  if (!ip) return base::Errorf("invalid endpoint %q", std::string(text));
  Endpoint e = FromAddr(ip->Unmapped(), static_cast<uint16_t>(port));
  if (e.family_ == Family::kV6) reinterpret_cast<sockaddr_in6*>(&e.storage_)->sin6_scope_id = scope;
  return e;
}

base::IpAddr Endpoint::ip() const {
  if (family_ == Family::kV4) return base::IpAddr::V4(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr));
  if (family_ == Family::kV6)
    return base::IpAddr::V6(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_addr));
  return {};
}

uint16_t Endpoint::port() const {
  if (family_ == Family::kV4) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  if (family_ == Family::kV6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return 0;
}

size_t Endpoint::AddrPortBytes(uint8_t out[18]) const {
  base::IpAddr a = ip();
  size_t n = a.Size();
  std::memcpy(out, a.bytes.data(), n);
  uint16_t p = port();
  out[n] = static_cast<uint8_t>(p >> 8);
  out[n + 1] = static_cast<uint8_t>(p);
  return n + 2;
}

std::string Endpoint::ToString() const {
  if (family_ == Family::kV4) return ip().String() + ":" + std::to_string(port());
  if (family_ == Family::kV6) {
    auto* s6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
    std::string host = ip().String();
    // The scope id is printed as a number, which Parse reads back directly.
    if (s6->sin6_scope_id) host += "%" + std::to_string(s6->sin6_scope_id);
    return "[" + host + "]:" + std::to_string(port());
  }
  return "";
}

void Endpoint::SetSrc(const base::IpAddr& src, uint32_t ifindex) {
  // A source of the other family is dropped, and any earlier source stays as it was.
  if ((family_ == Family::kV4 && !src.Is4()) || (family_ == Family::kV6 && !src.Is6())) return;
  std::memcpy(src_, src.bytes.data(), src.Size());
  src_len_ = static_cast<uint8_t>(src.Size());
  src_if_ = ifindex;
}

bool Endpoint::operator==(const Endpoint& o) const {
  // Two endpoints without a source are equal on their remote side alone; the interface and bytes
  // are compared only when a source is set.
  if (!SameRemote(o) || src_len_ != o.src_len_) return false;
  return src_len_ == 0 || (src_if_ == o.src_if_ && std::memcmp(src_, o.src_, src_len_) == 0);
}

bool Endpoint::SameRemote(const Endpoint& o) const {
  if (family_ != o.family_) return false;
  // Two kNone endpoints compare equal.
  if (family_ == Family::kNone) return true;
  if (port() != o.port() || ip() != o.ip()) return false;
  // The same link-local address behind two interfaces differs only in scope id, so the scope id
  // counts here.
  if (family_ == Family::kV6)
    return reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_scope_id ==
           reinterpret_cast<const sockaddr_in6*>(&o.storage_)->sin6_scope_id;
  return true;
}

}  // namespace device
