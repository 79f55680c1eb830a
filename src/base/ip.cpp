#include "base/ip.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/format.h"

namespace base {

IpAddr IpAddr::V4(const uint8_t* b) {
  IpAddr a;
  std::memcpy(a.bytes.data(), b, 4);
  a.len = 4;
  return a;
}

IpAddr IpAddr::V6(const uint8_t* b) {
  IpAddr a;
  std::memcpy(a.bytes.data(), b, 16);
  a.len = 16;
  return a;
}

IpAddr IpAddr::FromBytes(const uint8_t* p, size_t n) {
  if (n == 4) return V4(p);
  if (n == 16) return V6(p).Unmapped();
  return {};
}

namespace {
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
}  // namespace

IpAddr IpAddr::Unmapped() const {
  if (Is6() && std::memcmp(bytes.data(), kMappedPrefix, 12) == 0) return V4(bytes.data() + 12);
  return *this;
}

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  char s[64];  // inet_pton wants a terminated string; no literal is this long
  if (text.size() >= sizeof(s)) return std::nullopt;
  std::memcpy(s, text.data(), text.size());
  s[text.size()] = 0;
  uint8_t b[16];
  if (text.find(':') == std::string_view::npos) {
    if (inet_pton(AF_INET, s, b) == 1) return V4(b);
  } else if (inet_pton(AF_INET6, s, b) == 1) {
    return V6(b);
  }
  return std::nullopt;
}

namespace {

void AppendDecimal(std::string& out, unsigned v) {
  char buf[4];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) out += buf[--n];
}

void AppendQuad(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out += '.';
    AppendDecimal(out, b[i]);
  }
}

}  // namespace

std::string IpAddr::String() const {
  std::string out;
  if (len == 4) {
    AppendQuad(out, bytes.data());
    return out;
  }
  if (len != 16) return "invalid IP";
  if (std::memcmp(bytes.data(), kMappedPrefix, 12) == 0) {
    out = "::ffff:";
    AppendQuad(out, bytes.data() + 12);
    return out;
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of zero groups (the first of equal runs), compressed only when at least two long.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = groups[i] >> shift & 0xf;
      if (d || started || shift == 0) {
        out += kHex[d];
        started = true;
      }
    }
  }
  return out;
}

IpPrefix IpPrefix::Masked() const {
  IpPrefix p = *this;
  for (int i = 0; i < addr.len; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    p.addr.bytes[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return p;
}

std::string IpPrefix::String() const {
  std::string out = addr.String();
  out += '/';
  AppendDecimal(out, bits);
  return out;
}

Result<IpPrefix> IpPrefix::Parse(std::string_view text) {
  auto slash = text.find('/');
  auto ip = IpAddr::Parse(text.substr(0, slash));
  if (!ip) return Errorf("invalid IP address %q", std::string(text.substr(0, slash)));
  IpPrefix p{*ip, static_cast<uint8_t>(ip->BitLen())};
  if (slash == std::string_view::npos) return p;
  auto digits = text.substr(slash + 1);
  int v = 0;
  if (digits.empty() || digits.size() > 3) return Errorf("invalid prefix length in %q", std::string(text));
  for (char c : digits) {
    if (c < '0' || c > '9') return Errorf("invalid prefix length in %q", std::string(text));
    v = v * 10 + (c - '0');
  }
  if (v > ip->BitLen()) return Errorf("invalid prefix length in %q", std::string(text));
  p.bits = static_cast<uint8_t>(v);
  return p;
}

}  // namespace base
